#pragma once
// Bridges between Context and Asio coroutines.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/context.hpp"

namespace t31 {

// A child of `parent` that also ends, with ErrDeadlineExceeded, when `deadline` passes (or the
// parent's deadline, when that is nearer). The deadline fires from a timer on `ex`, which must be
// run for it to fire; the timer is dropped as soon as the context ends or is destroyed, so an
// ended context leaves no work behind on `ex`.
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline,
                                        const boost::asio::any_io_executor& ex);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout,
                                       const boost::asio::any_io_executor& ex);

// Completes when `ctx` has ended. Runs on the calling coroutine's executor.
boost::asio::awaitable<void> Done(Ctx ctx);

// While alive, ends the operations bound to slot() with a terminal cancellation as soon as `ctx`
// ends (posted to `ex`, where those operations run). One per pending operation or operation
// sequence: bind with boost::asio::bind_cancellation_slot(guard.slot(), token).
class CancelGuard {
 public:
  CancelGuard(const Ctx& ctx, boost::asio::any_io_executor ex);
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard();
  boost::asio::cancellation_slot slot() { return state_->signal.slot(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool active = true;  // touched only on the executor's thread
  };
  std::shared_ptr<State> state_;
  Registration reg_;
};

}  // namespace t31
