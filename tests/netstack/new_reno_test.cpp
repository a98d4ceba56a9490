// NewReno step by step, with a sender MSS of 1000 bytes: each row is one event and the window,
// threshold and recovery state after it (RFC 5681 slow start, congestion avoidance, fast
// retransmit and recovery; RFC 6582 partial acknowledgements; the collapse on a timeout).
#include "netstack/new_reno.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace t31::netstack {
namespace {

constexpr std::uint32_t kMss = 1000;
constexpr std::uint32_t kNone = 0xffffffff;  // ssthresh before any loss

enum Op {
  kAck,      // new data: a = the acknowledgement, b = bytes it acknowledged
  kDup,      // a duplicate: a = flight, b = snd.max
  kTimeout,  // a = flight
};

struct Step {
  Op op;
  std::uint32_t a, b;
  bool resend;  // what Acked/DuplicateAck returned (false for a timeout)
  std::uint32_t cwnd, ssthresh;
  bool recovery;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Ten segments outstanding from sequence 0, three duplicates: fast retransmit into recovery.
std::vector<Step> IntoRecovery() {
  return {
      {kDup, 10000, 10000, false, 10000, kNone, false},
      {kDup, 10000, 10000, false, 10000, kNone, false},
      // 3.2 step 2: ssthresh = max(flight / 2, 2 SMSS); cwnd = ssthresh + 3 SMSS; recover = snd.max.
      {kDup, 10000, 10000, true, 8000, 5000, true},
  };
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NewReno, Steps) {
  const Case cases[] = {
      {"slow start: one SMSS per ACK at most (RFC 5681 3.1)",
       {
           {kAck, 1000, 1000, false, 11000, kNone, false},
           {kAck, 4000, 3000, false, 12000, kNone, false},  // a stretch ACK
           {kAck, 4500, 500, false, 12500, kNone, false},
       }},
      {"timeout: ssthresh = max(flight / 2, 2 SMSS), cwnd = 1 SMSS (RFC 5681 (4), LW)",
       {
           {kTimeout, 20000, 0, false, 1000, 10000, false},
           {kTimeout, 1000, 0, false, 1000, 2000, false},
       }},
      {"slow start up to ssthresh, then congestion avoidance: SMSS * SMSS / cwnd per ACK (RFC 5681 (3))",
       {
           {kTimeout, 20000, 0, false, 1000, 10000, false},
           {kAck, 1000, 1000, false, 2000, 10000, false},
           {kAck, 2000, 1000, false, 3000, 10000, false},
           {kAck, 3000, 1000, false, 4000, 10000, false},
           {kAck, 4000, 1000, false, 5000, 10000, false},
           {kAck, 5000, 1000, false, 6000, 10000, false},
           {kAck, 6000, 1000, false, 7000, 10000, false},
           {kAck, 7000, 1000, false, 8000, 10000, false},
           {kAck, 8000, 1000, false, 9000, 10000, false},
           {kAck, 9000, 1000, false, 10000, 10000, false},
           {kAck, 10000, 1000, false, 10100, 10000, false},
           {kAck, 11000, 1000, false, 10199, 10000, false},
       }},
      {"fast retransmit on the third duplicate, inflation by each further one (RFC 6582 3.2 steps 2-3)",
       Then(IntoRecovery(),
            {
                {kDup, 10000, 10000, false, 9000, 5000, true},
                {kDup, 10000, 10000, false, 10000, 5000, true},
            })},
      {"a full acknowledgement ends recovery at ssthresh (step 4)",
       Then(IntoRecovery(),
            {
                {kDup, 10000, 10000, false, 9000, 5000, true},
                {kAck, 10000, 10000, false, 5000, 5000, false},
                {kAck, 11000, 1000, false, 5200, 5000, false},  // congestion avoidance after it
            })},
      {"partial acknowledgements resend the next hole and deflate (step 5)",
       Then(IntoRecovery(),
            {
                {kAck, 2000, 2000, true, 7000, 5000, true},  // 8000 - 2000 + 1000
                // Duplicates count again from zero, and do not retransmit again in recovery.
                {kDup, 8000, 10000, false, 7000, 5000, true},
                {kDup, 8000, 10000, false, 7000, 5000, true},
                {kDup, 8000, 10000, false, 7000, 5000, true},
                {kDup, 8000, 10000, false, 8000, 5000, true},
                {kAck, 9000, 7000, true, 2000, 5000, true},  // 8000 - 7000 + 1000
                {kAck, 9500, 500, true, 2500, 5000, true},
                {kAck, 10000, 500, false, 5000, 5000, false},
            })},
      {"a partial acknowledgement of more than the window leaves one segment",
       Then(IntoRecovery(),
            {
                {kAck, 9000, 9000, true, 1000, 5000, true},
            })},
      {"a timeout in recovery ends it; the next three duplicates retransmit again",
       Then(IntoRecovery(),
            {
                {kTimeout, 8000, 0, false, 1000, 4000, false},
                {kDup, 8000, 10000, false, 1000, 4000, false},
                {kDup, 8000, 10000, false, 1000, 4000, false},
                {kDup, 8000, 10000, true, 7000, 4000, true},  // 4000 + 3000
            })},
      {"new data between duplicates starts the count again",
       {
           {kDup, 10000, 10000, false, 10000, kNone, false},
           {kDup, 10000, 10000, false, 10000, kNone, false},
           {kAck, 1000, 1000, false, 11000, kNone, false},
           {kDup, 10000, 11000, false, 11000, kNone, false},
           {kDup, 10000, 11000, false, 11000, kNone, false},
           {kDup, 10000, 11000, true, 8000, 5000, true},
       }},
      {"a small flight still leaves ssthresh at 2 SMSS",
       {
           {kDup, 3000, 3000, false, 10000, kNone, false},
           {kDup, 3000, 3000, false, 10000, kNone, false},
           {kDup, 3000, 3000, true, 5000, 2000, true},
       }},
      {"recover is compared modulo 2^32",
       {
           {kDup, 10000, 0x100, false, 10000, kNone, false},
           {kDup, 10000, 0x100, false, 10000, kNone, false},
           {kDup, 10000, 0x100, true, 8000, 5000, true},
           {kAck, 0xfffffff0, 1000, true, 8000, 5000, true},  // before recover, across the wrap
           {kAck, 0x100, 0x110, false, 5000, 5000, false},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewReno cc;
    cc.Start(kMss);
    ASSERT_EQ(cc.Window(), 10 * kMss) << "initial window (RFC 6928)";
    ASSERT_EQ(cc.Ssthresh(), kNone);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "step " << i);
      const Step& s = c.steps[i];
      bool resend = false;
      switch (s.op) {
        case kAck: resend = cc.Acked(s.a, s.b); break;
        case kDup: resend = cc.DuplicateAck(s.a, s.b); break;
        case kTimeout: cc.TimedOut(s.a); break;
      }
      EXPECT_EQ(resend, s.resend);
      EXPECT_EQ(cc.Window(), s.cwnd);
      EXPECT_EQ(cc.Ssthresh(), s.ssthresh);
      EXPECT_EQ(cc.InRecovery(), s.recovery);
    }
  }
}

TEST(NewReno, CongestionAvoidanceGrowsAtLeastAByte) {
  // With a tiny MSS and a large window SMSS * SMSS / cwnd rounds to 0; the window still grows.
  NewReno cc;
  cc.Start(10);
  cc.TimedOut(20);  // ssthresh 20, cwnd 10
  (void)cc.Acked(10, 10);
  ASSERT_EQ(cc.Window(), 20u);
  while (cc.Window() <= 100) (void)cc.Acked(10, 10);
  const std::uint32_t before = cc.Window();
  (void)cc.Acked(10, 10);
  EXPECT_EQ(cc.Window(), before + 1);
}

}  // namespace
}  // namespace t31::netstack
