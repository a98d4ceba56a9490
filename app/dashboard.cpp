#include "app/dashboard.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/session.hpp"
#include "app/ticker.hpp"
#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "base/json.hpp"
#include "protocol/records.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;

Status writeLine(const boost::json::value& v) {
  std::cout << json::Serialize(v) << "\n" << std::flush;
  if (!std::cout) return fail("write /dev/stdout: 写入标准输出失败");
  return {};
}

}  // namespace

asio::awaitable<Status> runDashboard(Session& s, const std::vector<Proxy>& exits) {
  boost::json::object line;
  line["account"] = ToJSON(static_cast<const AccountStatus&>(s.client->Session()));
  line["proxies"] = ToJSON(exits);
  if (auto st = writeLine(line); !st) co_return st;
  co_return co_await watchDashboard(s);
}

asio::awaitable<Status> watchDashboard(Session& s) {
  auto [ctx, cancel] = WithCancel(s.ctx);
  auto stop = onExit([&f = cancel] { f(); });

  // One read from standard input, whatever it gives, asks for the stop. A read still pending when
  // the loop ends is ended with the run.
  s.input.Request(StdinThread::Kind::Line, nullptr, [cancel = cancel](Result<std::string>) { cancel(); });

  auto ex = s.ex();
  CancelGuard woken(ctx, ex);
  asio::steady_timer tick(ex);
  Ticker ticker(std::chrono::seconds(2));
  for (;;) {
    if (ctx->done()) co_return Status{};
    if (!ticker.Due()) {
      tick.expires_at(ticker.Next());
      co_await tick.async_wait(asio::bind_cancellation_slot(woken.slot(), asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    ticker.Taken();

    auto account = co_await s.client->Account(ctx);
    if (!account) co_return fail(account.error());
    boost::json::object line;
    line["account"] = ToJSON(*account);
    if (!s.client->Session().ServiceError.empty() && account->ServiceError.empty()) {
      if (auto exits = co_await s.client->Proxies(ctx)) line["proxies"] = ToJSON(*exits);
    }
    s.client->UpdateAccount(*account);
    if (auto st = writeLine(line); !st) co_return st;
  }
}

}  // namespace t31
