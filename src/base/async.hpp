#pragma once
// The project's small vocabulary for coroutines of one executor: a wake-up (Signal), a one-shot
// event (Event), a lock handed over in order of arrival (AsyncMutex), a count of tasks to wait for
// (WaitGroup), and a blocking call run beside the loop (besideTheLoop).
//
// Each object belongs to one executor, whose thread alone calls it (a thread of its own posts
// there first; WaitGroup::Add alone may be called from anywhere). A wait is also ended by a
// cancellation of the awaiting coroutine or operation. The Asio-heavy parts (timers, the completion
// token) stay in async.cpp and async_asio.hpp, so this header is cheap to include.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace t31 {

using Clock = std::chrono::steady_clock;

// A wake-up for coroutines waiting on some state: waiters sleep until Notify or their deadline,
// then look at the state again. A Notify with nobody waiting is not remembered.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every current waiter.
  void Notify();
  // Returns when notified, at `deadline` (time_point::max() waits without a deadline) or when
  // the wait is cancelled.
  boost::asio::awaitable<void> Wait(Clock::time_point deadline);

 private:
  struct Waiter;
  std::vector<Waiter*> waiters_;
};

// An event that, once set, stays set: a wait before Set returns with it, a wait after at once.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const { return set_; }
  // Returns once the event is set, or when the wait is cancelled (IsSet() tells which).
  boost::asio::awaitable<void> Wait();

 private:
  bool set_ = false;
  Signal signal_;
};

// A lock for coroutines: waiters queue up and Unlock hands the lock to the first of them.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Returns true holding the lock; false when the wait was cancelled, which leaves the queue
  // without it.
  [[nodiscard]] boost::asio::awaitable<bool> Lock();
  void Unlock();
  bool Locked() const { return locked_; }

 private:
  struct Waiter;
  bool locked_ = false;
  std::list<Waiter*> waiters_;  // holds no memory while empty
};

// Counts tasks still running; Wait returns once few enough are left.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1) { count_.fetch_add(n); }
  // One task has finished; wakes the waiters.
  void Done();
  int Count() const { return count_.load(); }
  // Returns every current waiter early, so that it can look at some other state.
  void Wake();
  // Returns once at most `left` tasks are left (at once when that is so already), at `deadline`,
  // on Wake, or when the wait is cancelled.
  boost::asio::awaitable<void> Wait(int left = 0, Clock::time_point deadline = Clock::time_point::max());

 private:
  std::atomic<int> count_{0};
  std::uint64_t wakes_ = 0;
  Signal changed_;
};

namespace detail {
// Runs `work` on a thread of its own and returns what it threw (null when nothing) once it has
// returned; the thread is joined before this returns, even when the wait is cancelled (the loop
// then blocks until it is).
boost::asio::awaitable<std::exception_ptr> runBeside(std::function<void()>& work);
}  // namespace detail

// A blocking step (a network configuration script, which may take seconds) run beside the loop,
// so that the loop keeps serving meanwhile: runs `fn` on a thread of its own and resumes with its
// result once it has returned. What `fn` throws is thrown here.
//
// A callable that owns something (a future, a shared_ptr) is best passed as a named variable:
// GCC 12 destroys a temporary in a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> besideTheLoop(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> work = [&] { fn(); };
    if (auto thrown = co_await detail::runBeside(work)) std::rethrow_exception(thrown);
  } else {
    std::optional<R> out;
    std::function<void()> work = [&] { out.emplace(fn()); };
    if (auto thrown = co_await detail::runBeside(work)) std::rethrow_exception(thrown);
    co_return std::move(*out);
  }
}

}  // namespace t31
