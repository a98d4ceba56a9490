#pragma once
// NewReno congestion control of one TCP connection: slow start and congestion avoidance
// (RFC 5681), fast retransmit and fast recovery with partial acknowledgements (RFC 6582), and
// the collapse to one segment on a retransmission timeout. The connection tells it what the
// acknowledgements say; it keeps the congestion window. Inline: it runs for every acknowledgement.
#include <algorithm>
#include <cstdint>

#include "netstack/tcp_segment.hpp"

namespace t31::netstack {

class NewReno {
 public:
  // Duplicate acknowledgements that mean a segment was lost (RFC 5681 3.2).
  static constexpr int kDupAckThreshold = 3;
  // The initial window in segments (RFC 6928).
  static constexpr std::uint32_t kInitialSegments = 10;

  // The connection's sender MSS is known (after the handshake's SYN): the initial window.
  void Start(std::uint32_t mss) {
    mss_ = mss;
    cwnd_ = kInitialSegments * mss;
  }

  // New data was acknowledged: `acked` bytes, up to `ack`. True for a partial acknowledgement
  // during fast recovery: the segment at the new first unacknowledged byte is lost too and must
  // be sent again now (RFC 6582 3.2 step 5).
  bool Acked(std::uint32_t ack, std::uint32_t acked) {
    dupAcks_ = 0;
    if (inRecovery_) {
      if (SeqGE(ack, recover_)) {
        // A full acknowledgement ends recovery: the window deflates to ssthresh (step 4).
        inRecovery_ = false;
        cwnd_ = ssthresh_;
        return false;
      }
      // Deflate by what was acknowledged, add back one segment (step 5).
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
      return true;
    }
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, mss_);  // slow start: at most one segment per ACK (RFC 5681 3.1)
    } else {
      cwnd_ += std::max<std::uint32_t>(1, mss_ * mss_ / std::max<std::uint32_t>(cwnd_, 1));  // (3)
    }
    return false;
  }

  // A duplicate acknowledgement (RFC 5681's definition, judged by the connection) with `flight`
  // bytes outstanding and `sndMax` the highest sequence number sent. True on the third one
  // outside recovery: fast retransmit, the first unacknowledged segment goes again now.
  bool DuplicateAck(std::uint32_t flight, std::uint32_t sndMax) {
    ++dupAcks_;
    if (dupAcks_ == kDupAckThreshold && !inRecovery_) {
      ssthresh_ = halved(flight);
      cwnd_ = ssthresh_ + kDupAckThreshold * mss_;  // inflated by the segments that left (RFC 6582 3.2 step 2)
      recover_ = sndMax;
      inRecovery_ = true;
      return true;
    }
    if (dupAcks_ > kDupAckThreshold && inRecovery_) cwnd_ += mss_;  // another segment left (step 3)
    return false;
  }

  // The retransmission timer expired with `flight` bytes outstanding: back to one segment and
  // slow start up to half the flight (RFC 5681 3.1 (4) and the loss window); recovery ends.
  void TimedOut(std::uint32_t flight) {
    ssthresh_ = halved(flight);
    cwnd_ = mss_;
    inRecovery_ = false;
    dupAcks_ = 0;
  }

  std::uint32_t Window() const { return cwnd_; }
  std::uint32_t Ssthresh() const { return ssthresh_; }
  bool InRecovery() const { return inRecovery_; }
  std::uint32_t Recover() const { return recover_; }
  int DuplicateAcks() const { return dupAcks_; }

 private:
  // ssthresh after a loss: max(FlightSize / 2, 2 * SMSS) (RFC 5681 (4)).
  std::uint32_t halved(std::uint32_t flight) const { return std::max(flight / 2, 2 * mss_); }

  std::uint32_t mss_ = 536;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0xffffffff;
  std::uint32_t recover_ = 0;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
};

}  // namespace t31::netstack
