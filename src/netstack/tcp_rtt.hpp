#pragma once
// Round-trip time estimation and the retransmission timeout of one TCP connection (RFC 6298):
// one segment timed at a time, no sample from data that was sent again (Karn's rule), the
// timeout doubled per expiry up to a ceiling. Inline: it runs for every acknowledgement.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "netstack/tcp_segment.hpp"

namespace t31::netstack {

// `base` doubled `times` times, stopping at `cap` (at most `cap`).
inline std::chrono::steady_clock::duration BackedOff(std::chrono::steady_clock::duration base, int times,
                                                     std::chrono::steady_clock::duration cap) {
  for (int i = 0; i < times && base < cap; ++i) base *= 2;
  return std::min(base, cap);
}

class TcpRtt {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Limits {
    Duration initial = std::chrono::seconds(1);       // before the first sample (RFC 6298 2.1)
    Duration min = std::chrono::milliseconds(200);    // floor of a computed timeout (2.4 allows below 1 s)
    Duration max = std::chrono::seconds(60);          // ceiling, backoff included (2.5)
  };
  // The clock granularity G of RFC 6298 2.2/2.3: the least variance term.
  static constexpr Duration kGranularity = std::chrono::milliseconds(1);

  TcpRtt() : TcpRtt(Limits{}) {}
  explicit TcpRtt(Limits limits) : limits_(limits) {}

  // The retransmission timeout now: the initial one until a sample was taken, then
  // max(min, SRTT + max(G, 4 * RTTVAR)); doubled per backoff, at most max.
  Duration Rto() const {
    Duration base = limits_.initial;
    if (haveSample_) base = std::max(limits_.min, srtt_ + std::max<Duration>(4 * rttvar_, kGranularity));
    return BackedOff(base, backoff_, limits_.max);
  }

  // New data that starts at `seq` goes out at `now`: it is timed unless other data is.
  void Sent(std::uint32_t seq, Clock::time_point now) {
    if (timing_) return;
    timing_ = true;
    seq_ = seq;
    start_ = now;
  }
  // Karn's rule: data was sent again, so the acknowledgement of the timed data may be for either
  // copy; no sample from it.
  void Retransmitted() { timing_ = false; }
  // Everything before `ack` (ahead of the previous acknowledgement) was acknowledged at `now`:
  // a sample when that covers the timed data; and the backoff ends, as new data got through.
  void Acked(std::uint32_t ack, Clock::time_point now) {
    if (timing_ && SeqGT(ack, seq_)) {
      timing_ = false;
      Sample(now - start_);
    }
    backoff_ = 0;
  }
  // One measured round trip (RFC 6298 2.2 for the first, 2.3 with alpha 1/8, beta 1/4 after).
  void Sample(Duration r) {
    if (!haveSample_) {
      srtt_ = r;
      rttvar_ = r / 2;
      haveSample_ = true;
      return;
    }
    Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  // The timer expired (RFC 6298 5.5): the timeout doubles; what is timed gives no sample.
  void Expired() {
    ++backoff_;
    timing_ = false;
  }
  // The peer answered without acknowledging timed data (the handshake completed): the backoff ends.
  void ResetBackoff() { backoff_ = 0; }

  // Expiries since data was last acknowledged: the connection's retransmissions of one segment.
  int Backoffs() const { return backoff_; }
  bool Timing() const { return timing_; }
  bool HaveSample() const { return haveSample_; }
  Duration Srtt() const { return srtt_; }
  Duration Rttvar() const { return rttvar_; }

 private:
  Limits limits_;
  Duration srtt_{}, rttvar_{};
  Clock::time_point start_;
  std::uint32_t seq_ = 0;
  int backoff_ = 0;
  bool timing_ = false;
  bool haveSample_ = false;
};

}  // namespace t31::netstack
