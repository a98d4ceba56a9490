#pragma once
// A wake-up for coroutines waiting on a connection's state: waiters sleep until Notify or their
// deadline, then look at the state again.
#include <chrono>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace t31::netstack {

using Clock = std::chrono::steady_clock;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every current waiter.
  void Notify();
  // Returns when notified or at `deadline` (time_point::max() waits without a deadline).
  boost::asio::awaitable<void> Wait(Clock::time_point deadline);

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace t31::netstack
