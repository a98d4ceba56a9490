#include "base/async.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_asio.hpp"
#include "base/scope.hpp"

namespace t31 {

namespace asio = boost::asio;

// A waiter sleeps on a timer of its own, which a wake cancels.
struct Signal::Waiter {
  asio::steady_timer timer;
};

void Signal::Notify() {
  for (auto* w : waiters_) w->timer.cancel();
}

asio::awaitable<void> Signal::Wait(Clock::time_point deadline) {
  Waiter w{asio::steady_timer(co_await asio::this_coro::executor, deadline)};
  waiters_.push_back(&w);
  // Unregisters even when the coroutine is destroyed while suspended.
  auto leave = onExit([&] { std::erase(waiters_, &w); });
  co_await w.timer.async_wait(kTuple);
}

void Event::Set() {
  if (set_) return;
  set_ = true;
  signal_.Notify();
}

asio::awaitable<void> Event::Wait() {
  // Only Set, the deadline that never comes or a cancellation wakes the signal.
  if (!set_) co_await signal_.Wait(Clock::time_point::max());
}

struct AsyncMutex::Waiter {
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<bool> AsyncMutex::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return true;
  }
  Waiter w{asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max())};
  auto at = waiters_.insert(waiters_.end(), &w);
  // A waiter that was not handed the lock (cancelled, or destroyed while suspended) leaves the
  // queue; one that was has been taken out by Unlock.
  auto leave = onExit([&] {
    if (!w.granted) waiters_.erase(at);
  });
  co_await w.timer.async_wait(kTuple);  // woken by Unlock, which hands the lock over
  co_return w.granted;
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;
  // Moving the expiry into the past ends a pending wait and makes a later one return at once.
  w->timer.expires_at(asio::steady_timer::time_point::min());
}

void WaitGroup::Done() {
  count_.fetch_sub(1);
  changed_.Notify();
}

void WaitGroup::Wake() {
  ++wakes_;
  changed_.Notify();
}

asio::awaitable<void> WaitGroup::Wait(int left, Clock::time_point deadline) {
  const auto wakes = wakes_;
  while (count_.load() > left && wakes_ == wakes && Clock::now() < deadline) co_await changed_.Wait(deadline);
}

namespace detail {

asio::awaitable<std::exception_ptr> runBeside(std::function<void()>& work) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the worker's post, which may run after this has returned (a cancelled wait).
  auto done = std::make_shared<Event>();
  std::exception_ptr thrown;
  std::thread worker([&work, &thrown, ex, done] {
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    asio::post(ex, [done] { done->Set(); });
  });
  {
    auto join = onExit([&] { worker.join(); });
    co_await done->Wait();
  }
  co_return thrown;
}

}  // namespace detail

}  // namespace t31
