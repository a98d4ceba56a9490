// The retransmission timeout of RFC 6298, case by case: before and after the first sample, the
// smoothing of later ones, the floor and the clock granularity, Karn's rule, and the backoff with
// its ceiling.
#include "netstack/tcp_rtt.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace t31::netstack {
namespace {

using namespace std::chrono_literals;
using Duration = TcpRtt::Duration;
using TimePoint = TcpRtt::Clock::time_point;

TEST(TcpRtt, TimeoutFromSamples) {
  struct Case {
    const char* name;
    TcpRtt::Limits limits;
    std::vector<Duration> samples;
    Duration srtt, rttvar, rto;
  };
  const TcpRtt::Limits std{1s, 200ms, 60s};
  const TcpRtt::Limits noFloor{1s, 0ms, 60s};
  const Case cases[] = {
      // 2.1: no sample yet.
      {"initial", std, {}, 0ms, 0ms, 1s},
      // 2.2: SRTT = R, RTTVAR = R/2, RTO = SRTT + 4 RTTVAR.
      {"first sample", std, {100ms}, 100ms, 50ms, 300ms},
      {"first sample of 1 s", std, {1s}, 1s, 500ms, 3s},
      // 2.3: RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R'|, then SRTT = 7/8 SRTT + 1/8 R'.
      {"second sample, longer", std, {100ms, 200ms}, 112500us, 62500us, 362500us},
      {"second sample, shorter", std, {100ms, 20ms}, 90ms, 57500us, 320ms},
      {"steady samples", std, {100ms, 100ms}, 100ms, 37500us, 250ms},
      // 2.4: a computed timeout below the floor is raised to it.
      {"floor", std, {10ms}, 10ms, 5ms, 200ms},
      // 2.2/2.3: the variance term is at least the clock granularity G (1 ms).
      {"granularity", noFloor, std::vector<Duration>(100, 50ms), 50ms, 0ms, 51ms},
      // 2.5: and at most the ceiling.
      {"ceiling", std, {50s}, 50s, 25s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRtt r(c.limits);
    for (Duration s : c.samples) r.Sample(s);
    EXPECT_EQ(r.HaveSample(), !c.samples.empty());
    EXPECT_EQ(r.Srtt(), c.srtt);
    EXPECT_EQ(r.Rttvar(), c.rttvar);
    EXPECT_EQ(r.Rto(), c.rto);
  }
}

TEST(TcpRtt, BackoffDoublesUpToTheCeiling) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    std::vector<Duration> rtos;  // after 0, 1, 2, ... expiries
  };
  const Case cases[] = {
      // 5.5: each expiry doubles the timeout; the ceiling holds (2.5).
      {"from the initial", {}, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"from a sample", {100ms}, {300ms, 600ms, 1200ms, 2400ms}},
      {"from the floor", {10ms}, {200ms, 400ms, 800ms}},
      {"from near the ceiling", {12s}, {36s, 60s, 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRtt r;
    for (Duration s : c.samples) r.Sample(s);
    for (std::size_t i = 0; i < c.rtos.size(); ++i) {
      EXPECT_EQ(r.Backoffs(), static_cast<int>(i));
      EXPECT_EQ(r.Rto(), c.rtos[i]) << "after " << i << " expiries";
      r.Expired();
    }
    // New data acknowledged: the backoff ends.
    r.Acked(1, TimePoint{});
    EXPECT_EQ(r.Backoffs(), 0);
    EXPECT_EQ(r.Rto(), c.rtos[0]);
  }
}

TEST(TcpRtt, TimingAndKarnsRule) {
  const TimePoint t0 = TimePoint{} + 1h;
  enum Op { kSent, kAcked, kRetransmitted, kExpired };
  struct Step {
    Op op;
    std::uint32_t seq;
    Duration at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool sampled;
    Duration srtt = 0ms;
  };
  const Case cases[] = {
      {"acknowledged", {{kSent, 1000, 0ms}, {kAcked, 1500, 80ms}}, true, 80ms},
      {"an acknowledgement short of the timed byte is no sample",
       {{kSent, 1000, 0ms}, {kAcked, 1000, 30ms}, {kAcked, 1001, 90ms}}, true, 90ms},
      {"one segment timed at a time: the first",
       {{kSent, 1000, 0ms}, {kSent, 2000, 50ms}, {kAcked, 2500, 120ms}}, true, 120ms},
      {"a new segment is timed after a sample",
       {{kSent, 1000, 0ms}, {kAcked, 1001, 100ms}, {kSent, 2000, 100ms}, {kAcked, 2001, 300ms}}, true,
       112500us},  // 7/8 * 100 + 1/8 * 200
      {"Karn: retransmitted data gives no sample",
       {{kSent, 1000, 0ms}, {kRetransmitted, 0, 500ms}, {kAcked, 1500, 600ms}}, false},
      {"Karn: nor after the timer expired", {{kSent, 1000, 0ms}, {kExpired, 0, 1s}, {kAcked, 1500, 1100ms}}, false},
      {"Karn: new data after a retransmission is timed again",
       {{kSent, 1000, 0ms}, {kRetransmitted, 0, 500ms}, {kSent, 3000, 600ms}, {kAcked, 3001, 700ms}}, true, 100ms},
      {"sequence numbers wrap", {{kSent, 0xfffffff0, 0ms}, {kAcked, 0x10, 40ms}}, true, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRtt r;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kSent: r.Sent(s.seq, t0 + s.at); break;
        case kAcked: r.Acked(s.seq, t0 + s.at); break;
        case kRetransmitted: r.Retransmitted(); break;
        case kExpired: r.Expired(); break;
      }
    }
    EXPECT_EQ(r.HaveSample(), c.sampled);
    if (c.sampled) {
      EXPECT_EQ(r.Srtt(), c.srtt);
    }
  }
}

TEST(TcpRtt, BackedOff) {
  struct Case {
    Duration base;
    int times;
    Duration cap, want;
  };
  const Case cases[] = {
      {1s, 0, 30s, 1s}, {1s, 3, 30s, 8s}, {1s, 5, 30s, 30s}, {1s, 100, 30s, 30s}, {40s, 0, 30s, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(BackedOff(c.base, c.times, c.cap), c.want) << c.times;
}

}  // namespace
}  // namespace t31::netstack
