#include "base/context_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace t31 {

boost::asio::awaitable<void> Done(Ctx ctx) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Moving the expiry into the past both cancels a pending wait and makes a later wait return at
  // once, so the order of the posted handler and the wait does not matter.
  Registration reg = ctx->onCancel([timer, ex] {
    asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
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
