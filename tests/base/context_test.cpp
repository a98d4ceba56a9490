/*
 * Exercises cancellation contexts on one thread, across threads and inside Asio coroutines. Ending
 * travels down from a context to those made under it, carrying the parent's reason, and
 * registrations, awaiting coroutines and pending Asio operations hang off the same signal. A
 * future deadline fires only while the io_context behind its executor runs, so the tests choose
 * when to run it.
 */
#include "base/context.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/context_asio.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  asio::io_context io;
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h, io.get_executor());
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelSibling();
  EXPECT_TRUE(sibling->done());
  EXPECT_FALSE(parent->done());

  cancelParent();
  for (const Ctx& c : {parent, child, grandchild}) {
    ASSERT_TRUE(c->done());
    EXPECT_TRUE(c->err()->is(ErrCanceled()));
  }
  // A context made under an ended parent is born ended.
  auto [late, cancelLate] = WithCancel(child);
  EXPECT_TRUE(late->done());
  EXPECT_FALSE(Context::Background()->done());
  io.run();  // the ended context's timer is gone: nothing is left to wait for
}

TEST(Context, DeadlineFiresAndIsInherited) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms, ex);
  auto [child, cancelChild] = WithCancel(ctx);
  auto [longer, cancelLonger] = WithTimeout(ctx, 1h, ex);
  EXPECT_EQ(longer->deadline(), ctx->deadline());  // the nearer deadline wins
  EXPECT_FALSE(ctx->done());
  // run_for returns as soon as no work is left, so this can end soon after the 50ms deadline; the
  // 10s is only a ceiling. child was given no deadline of its own and ends through ctx.
  io.run_for(10s);
  ASSERT_TRUE(child->done());
  EXPECT_TRUE(ctx->err()->is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child->err()->is(ErrDeadlineExceeded()));
  EXPECT_TRUE(longer->err()->is(ErrDeadlineExceeded()));

  // A deadline one second in the past ends the context inside the call, since io is not run again
  // before the check.
  auto [past, cancelPast] = WithDeadline(Context::Background(), Clock::now() - 1s, ex);
  EXPECT_TRUE(past->err()->is(ErrDeadlineExceeded()));
}

TEST(Context, RegistrationsRunOnceAndReleasedOnesNever) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, released = 0;
  // The handle has to be kept in a variable: destroying a Registration takes its callback off, and
  // the cancel below would then skip it.
  Registration keep = ctx->onCancel([&] { ++ran; });
  Registration drop = ctx->onCancel([&] { ++released; });
  EXPECT_TRUE(drop.release());
  EXPECT_FALSE(drop.release());
  {
    Registration scoped = ctx->onCancel([&] { ++released; });
  }  // destroyed: released
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);
  EXPECT_FALSE(keep.release());  // already ran
  // Registering on an ended context runs at once.
  Registration after = ctx->onCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// A run cancelled (Ctrl+C, a timer) while another thread opens child contexts: every child ends
// with the parent, whether it was attached before, during or after the cancel, and nothing races
// (run under ThreadSanitizer in the tsan build).
TEST(Context, ChildrenOpenedWhileParentIsCancelledElsewhereAllEnd) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;  // never run: the deadlines here never fire
    auto [parent, cancelParent] = WithCancel(Context::Background());
    std::vector<Ctx> children;
    std::atomic<bool> go{false};
    // The opener spins until the canceller is running, so the cancel tends to land among the 200
    // creations. It alone writes children, which is read only after both joins and so needs no
    // lock.
    std::thread opener([&, p = parent] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = i % 2 ? WithCancel(p) : WithTimeout(p, 1h, io.get_executor());
        children.push_back(c);
      }
    });
    std::thread canceller([&, cancel = cancelParent] {
      go = true;
      cancel();
    });
    opener.join();
    canceller.join();
    for (const auto& c : children) {
      ASSERT_TRUE(c->done());
      EXPECT_TRUE(c->err()->is(ErrCanceled()));
    }
  }
}

TEST(Context, CancelFromAnotherThreadWakesAwaitingCoroutine) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    co_await Done(c);
    woke = true;
  }, asio::detached);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // The coroutine's wait must count as work here, or run_for would return before the cancel 30ms
  // later; 5s bounds a missed wake-up.
  io.run_for(5s);
  canceller.join();
  EXPECT_TRUE(woke);
}

TEST(Context, CancelGuardEndsPendingAsioOperation) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms, io.get_executor());
  boost::system::error_code got;
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    // The guard has to exist before the wait starts, because its slot is bound into it. as_tuple
    // returns the error code as a value; without it the aborted wait would throw and got would
    // stay at success.
    CancelGuard guard(c, t.get_executor());
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
    got = ec;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(got, asio::error::operation_aborted);
}

}  // namespace
}  // namespace t31
