/*
 * Each waiter sleeps on a timer in its own coroutine frame and is woken by cancelling that timer,
 * so expiry and notification look alike and the caller must test its condition again.
 */
#include "netstack/signal.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace t31::netstack {

void Signal::Notify() {
  // cancel() only queues the completions, so no waiter leaves waiters_ during this loop.
  for (auto* t : waiters_) t->cancel();
}

boost::asio::awaitable<void> Signal::Wait(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  waiters_.push_back(&timer);
  // Unregisters even when the coroutine is destroyed while suspended.
  struct Guard {
    std::vector<boost::asio::steady_timer*>& w;
    boost::asio::steady_timer* t;
    ~Guard() { std::erase(w, t); }
  } guard{waiters_, &timer};
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace t31::netstack
