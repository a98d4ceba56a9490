// The engine's life: Start on an opened device, the account monitor, and Close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "vpn/engine.hpp"

namespace t31 {

namespace asio = boost::asio;

Result<std::shared_ptr<VPN>> VPN::Start(asio::any_io_executor ex, Ctx parent, Client& client,
                                        std::shared_ptr<netstack::Link> device, EngineHooks hooks) {
  auto [ctx, cancel] = WithCancel(parent);
  int limit = relayLimit(client.Session().ConcurrencyLimit, client.Session().VIP);
  if (limit <= 0) {
    cancel();
    device->Close();
    return fail(std::string(InvalidVIPText()));
  }
  if (!hooks.relay) {
    hooks.relay = [&client](Ctx c, std::string network, std::string target) {
      return client.Relay(std::move(c), std::move(network), std::move(target));
    };
  }
  if (!hooks.account) {
    hooks.account = [&client](Ctx c) { return client.Account(std::move(c)); };
  }
  auto stackOptions = hooks.stack;
  auto v = std::make_shared<VPN>(Private{}, ex, client, limit, std::move(hooks));
  v->ctx_ = ctx;
  v->cancel_ = cancel;
  v->device_ = device;
  v->account_ = static_cast<const AccountStatus&>(client.Session());

  auto stack = netstack::Stack::New(ex, device, *v, stackOptions);
  if (!stack) {
    cancel();
    device->Close();
    return fail(stack.error());
  }
  v->stack_ = std::move(*stack);
  asio::co_spawn(ex, [v]() { return v->monitorAccount(); }, asio::detached);
  return v;
}

asio::awaitable<void> VPN::Done() const { return t31::Done(ctx_); }

asio::awaitable<void> VPN::monitorAccount() {
  auto self = shared_from_this();  // the monitor keeps the record alive until ctx ends
  const auto period = hooks_.pollPeriod;
  asio::steady_timer ticker(ex_);
  auto next = Clock::now() + period;
  auto lastSuccess = Clock::now();
  for (;;) {
    {
      CancelGuard guard(ctx_, ex_);
      ticker.expires_at(next);
      if (!ctx_->done()) {
        co_await ticker.async_wait(asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
      }
    }
    if (ctx_->done()) co_return;
    // A ticker drops the ticks that a slow poll missed.
    auto now = Clock::now();
    next += period;
    if (next <= now) next = now + period;

    auto status = co_await hooks_.account(ctx_);
    if (!status) {
      {
        std::lock_guard diag(diagMu_);
        account_.ConcurrencyActive.reset();
      }
      accountError(status.error());
      if (Clock::now() - lastSuccess >= hooks_.verifyWindow) stop(StopCause::Unverifiable());
      continue;
    }
    auto polled = Clock::now();
    {
      std::lock_guard diag(diagMu_);
      account_ = *status;
    }
    if (!status->ServiceError.empty()) {
      stop(StopCause::FromService(status->ServiceError));
      co_return;
    }
    if (status->ConcurrencyLimit != limit_) {
      stop(StopCause::Of(AccountState::SessionChanged));
      co_return;
    }
    lastSuccess = polled;
  }
}

asio::awaitable<void> VPN::Close() {
  {
    std::lock_guard life(lifeMu_);
    if (closed_) co_return;
    closed_ = true;
  }
  auto self = shared_from_this();
  cancel_();
  // Ends every connection and association, so the copiers see errors or the end of data, and
  // waits for the stack's own tasks.
  if (stack_) co_await stack_->Close();
  device_->Close();
  co_await wg_.Wait();
  // No flow is left to open a relay: the spare transports go with the engine.
  client_.CloseSpares();
}

}  // namespace t31
