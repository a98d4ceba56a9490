#include "base/context_asio.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"

namespace t31 {

namespace {

// Cancels the deadline's timer, on its executor, when dropped. Held by a registration on the
// context: that is dropped once the context has ended (after the registrations have run) or when
// the context is destroyed, whichever comes first. A timer that is already gone (it fired, or its
// loop has been destroyed) needs nothing.
struct Disarm {
  std::weak_ptr<boost::asio::steady_timer> timer;
  boost::asio::any_io_executor ex;
  ~Disarm() {
    if (timer.expired()) return;
    boost::asio::post(ex, [t = timer] {
      if (auto timer = t.lock()) timer->cancel();
    });
  }
};

}  // namespace

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline,
                                        const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  auto inherited = parent->deadline();
  auto made = DeadlineContext(parent, deadline);  // ended at once when the deadline has passed
  const Ctx& c = made.first;
  if ((inherited && *inherited <= deadline) || c->done()) return made;  // the parent's timer ends it
  // The pending wait owns the timer; the context reaches it only through the Disarm.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  timer->async_wait([timer, w = std::weak_ptr<Context>(c)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto x = w.lock()) x->cancel(ErrDeadlineExceeded());
  });
  auto disarm = std::make_shared<Disarm>();  // made in place: a copy's end would cancel the timer
  disarm->timer = timer;
  disarm->ex = ex;
  c->onCancel([disarm] { (void)disarm; }).detach();
  return made;
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout,
                                       const boost::asio::any_io_executor& ex) {
  return WithDeadline(parent, Clock::now() + timeout, ex);
}

boost::asio::awaitable<void> Done(Ctx ctx) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Set on the executor; the event is shared with the posted step, which may run after the wait.
  auto ended = std::make_shared<Event>();
  Registration reg = ctx->onCancel([ended, ex] { asio::post(ex, [ended] { ended->Set(); }); });
  co_await ended->Wait();
}

CancelGuard::CancelGuard(const Ctx& ctx, boost::asio::any_io_executor ex) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> w = state_;
  reg_ = ctx->onCancel([w, ex] {
    boost::asio::post(ex, [w] {
      if (auto s = w.lock(); s && s->active) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  });
}

CancelGuard::~CancelGuard() {
  reg_.release();
  state_->active = false;
}

}  // namespace t31
