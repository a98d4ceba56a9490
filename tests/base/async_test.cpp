#include "base/async.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async_asio.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs `io` until `done` or 10 s pass; a test that hangs fails instead.
void runUntil(asio::io_context& io, const bool& done) {
  const auto until = Clock::now() + 10s;
  while (!done && Clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_TRUE(done) << "still waiting after 10 s";
}

// One loop turn for everything already queued, so that spawned coroutines reach their waits.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// ---- Event and Signal ----------------------------------------------------------------------

struct EventCase {
  std::string name;
  bool setBefore;  // Set before the wait starts
  bool setAfter;   // Set while the wait is pending
  bool cancel;     // the wait is cancelled while pending
  bool wantSet;    // what IsSet() tells once the wait has returned
};

class EventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTest, WaitReturnsForTheRightReason) {
  const EventCase& c = GetParam();
  asio::io_context io;
  Event ev;
  asio::cancellation_signal cancel;
  if (c.setBefore) ev.Set();
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ev.Wait();
        returned = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  EXPECT_EQ(returned, c.setBefore) << "a wait returns at once only when the event is set";
  if (c.setAfter) ev.Set();
  if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, returned);
  EXPECT_EQ(ev.IsSet(), c.wantSet);

  // Once set, every later wait returns at once.
  ev.Set();
  bool again = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ev.Wait();
    again = true;
  }, asio::detached);
  settle(io);
  EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(Async, EventTest,
                         ::testing::Values(EventCase{"SetBeforeWait", true, false, false, true},
                                           EventCase{"SetAfterWait", false, true, false, true},
                                           EventCase{"SetTwice", true, true, false, true},
                                           EventCase{"Cancelled", false, false, true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(Signal, WakesCurrentWaitersOnlyAndHonoursTheDeadline) {
  asio::io_context io;
  Signal sig;
  sig.Notify();  // nobody waits: not remembered
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await sig.Wait(Clock::time_point::max());
      ++woken;
    }, asio::detached);
  }
  settle(io);
  EXPECT_EQ(woken, 0);
  sig.Notify();
  settle(io);
  EXPECT_EQ(woken, 2);

  bool timedOut = false;
  const auto start = Clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sig.Wait(Clock::now() + 30ms);
    timedOut = true;
  }, asio::detached);
  runUntil(io, timedOut);
  EXPECT_GE(Clock::now() - start, 30ms);
}

// ---- AsyncMutex ----------------------------------------------------------------------------

struct MutexCase {
  std::string name;
  int waiters;             // coroutines queued behind the first holder, in this order
  std::vector<int> cancel;  // the waiters whose wait is cancelled while queued
  std::vector<int> want;    // the order in which the lock is held (0 is the first holder)
};

class MutexTest : public ::testing::TestWithParam<MutexCase> {};

TEST_P(MutexTest, HandsTheLockOverInOrderOfArrival) {
  const MutexCase& c = GetParam();
  asio::io_context io;
  AsyncMutex mu;
  std::vector<int> held;
  std::vector<int> aborted;
  int finished = 0;
  const int tasks = c.waiters + 1;
  std::vector<asio::cancellation_signal> cancel(tasks);
  asio::steady_timer release(io, Clock::time_point::max());  // the first holder keeps the lock until then
  for (int i = 0; i < tasks; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          if (!co_await mu.Lock()) {
            aborted.push_back(i);
            ++finished;
            co_return;
          }
          held.push_back(i);
          if (i == 0) co_await release.async_wait(kTuple);
          else co_await asio::post(asio::use_awaitable);  // others hold it across a turn of the loop
          mu.Unlock();
          ++finished;
        },
        asio::bind_cancellation_slot(cancel[i].slot(), asio::detached));
    settle(io);  // each reaches its wait before the next arrives
  }
  EXPECT_TRUE(mu.Locked());
  for (int i : c.cancel) cancel[i].emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(aborted, c.cancel);
  release.cancel();
  bool all = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (finished < tasks) co_await asio::post(asio::use_awaitable);
    all = true;
  }, asio::detached);
  runUntil(io, all);
  EXPECT_EQ(held, c.want);
  EXPECT_FALSE(mu.Locked()) << "the last holder's Unlock frees the lock";
}

INSTANTIATE_TEST_SUITE_P(Async, MutexTest,
                         ::testing::Values(MutexCase{"Alone", 0, {}, {0}},
                                           MutexCase{"ThreeWaiters", 3, {}, {0, 1, 2, 3}},
                                           MutexCase{"MiddleCancelled", 3, {2}, {0, 1, 3}},
                                           MutexCase{"FirstWaiterCancelled", 2, {1}, {0, 2}},
                                           MutexCase{"AllWaitersCancelled", 2, {1, 2}, {0}}),
                         [](const auto& info) { return info.param.name; });

// ---- WaitGroup -----------------------------------------------------------------------------

struct WaitGroupCase {
  std::string name;
  int tasks;  // added, then each finishes on a later turn of the loop
  int left;   // Wait(left)
};

class WaitGroupTest : public ::testing::TestWithParam<WaitGroupCase> {};

TEST_P(WaitGroupTest, WaitReturnsOnceFewEnoughAreLeft) {
  const WaitGroupCase& c = GetParam();
  asio::io_context io;
  WaitGroup wg;
  wg.Add(c.tasks);
  int doneAtReturn = -1;
  int finished = 0;
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wg.Wait(c.left);
    doneAtReturn = finished;
    returned = true;
  }, asio::detached);
  settle(io);
  EXPECT_EQ(returned, c.tasks <= c.left) << "with few enough left a wait returns at once";
  // One task finishes per turn of the loop, each after the waiter has had its turn.
  std::function<void()> finishOne = [&] {
    ++finished;
    wg.Done();
    if (finished < c.tasks) asio::post(io, finishOne);
  };
  if (c.tasks > 0) asio::post(io, finishOne);
  runUntil(io, returned);
  const int want = std::max(0, c.tasks - c.left);
  EXPECT_EQ(doneAtReturn, want) << "returns when the " << want << "th task finishes, not before";
}

INSTANTIATE_TEST_SUITE_P(Async, WaitGroupTest,
                         ::testing::Values(WaitGroupCase{"Zero", 0, 0}, WaitGroupCase{"One", 1, 0},
                                           WaitGroupCase{"Many", 5, 0}, WaitGroupCase{"AllButOne", 5, 1},
                                           WaitGroupCase{"AlreadyFewEnough", 2, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(WaitGroup, WakeAndDeadlineEndAWaitEarly) {
  asio::io_context io;
  WaitGroup wg;
  wg.Add(2);
  bool woken = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wg.Wait();
    woken = true;
  }, asio::detached);
  settle(io);
  wg.Done();
  settle(io);
  EXPECT_FALSE(woken) << "one of two finished: still waiting";
  wg.Wake();
  settle(io);
  EXPECT_TRUE(woken);
  EXPECT_EQ(wg.Count(), 1);

  bool timedOut = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wg.Wait(0, Clock::now() + 20ms);
    timedOut = true;
  }, asio::detached);
  runUntil(io, timedOut);
  EXPECT_EQ(wg.Count(), 1);
}

// ---- besideTheLoop -------------------------------------------------------------------------

TEST(BesideTheLoop, ReturnsTheResultWhileTheLoopKeepsServing) {
  asio::io_context io;
  std::promise<int> fromLoop;
  bool returned = false;
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The call blocks until a step of the loop answers it: the loop runs meanwhile.
    auto call = [f = fromLoop.get_future()]() mutable { return f.get() * 2; };  // named: see async.hpp
    got = co_await besideTheLoop(std::move(call));
    returned = true;
  }, asio::detached);
  asio::steady_timer answer(io, 20ms);
  answer.async_wait([&](boost::system::error_code) { fromLoop.set_value(21); });
  runUntil(io, returned);
  EXPECT_EQ(got, 42);
}

TEST(BesideTheLoop, VoidCallsAndThrownErrors) {
  asio::io_context io;
  bool ran = false, returned = false;
  std::string caught;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await besideTheLoop([&] { ran = true; });
    try {
      co_await besideTheLoop([]() -> int { throw std::runtime_error("script failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    returned = true;
  }, asio::detached);
  runUntil(io, returned);
  EXPECT_TRUE(ran);
  EXPECT_EQ(caught, "script failed");
}

TEST(BesideTheLoop, ACancelledWaitStillJoinsTheThread) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::promise<void> release;
  std::atomic<bool> callEnded{false};
  bool returned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = [&, f = release.get_future()]() mutable {
          f.get();
          callEnded = true;
        };
        co_await besideTheLoop(std::move(call));
        returned = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  cancel.emit(asio::cancellation_type::terminal);
  runUntil(io, returned);
  EXPECT_TRUE(callEnded) << "returned before the blocking call had ended";
  releaser.join();
  io.restart();
  io.run();  // the worker's late hand-over finds its event still alive
}

}  // namespace
}  // namespace t31
