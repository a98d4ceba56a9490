#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "app/modes.hpp"
#include "app/raw_json.hpp"
#include "app/ticker.hpp"
#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "base/json.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;

Status writeText(const std::string& text) {
  std::cout << text << "\n" << std::flush;
  if (!std::cout) return fail("write /dev/stdout: 写入标准输出失败");
  return {};
}

Status writeErrorLine(const Error& e) {
  boost::json::object o;
  o["error"] = e.text();
  return writeText(json::Serialize(o));
}

// The reply on one line, exactly as the service wrote it but for white space.
Status writeReply(const std::string& reply) {
  auto compact = CompactJSON(reply);
  if (!compact) return fail(compact.error());
  return writeText(*compact);
}

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The commands read from standard input, one at a time: the next line is read once the loop has
// taken the last one. Filled by the reader's results, on the loop.
struct Commands {
  std::optional<std::string> line;
  bool closed = false;                 // the end of input (or a read error)
  asio::steady_timer* wake = nullptr;  // the loop's wait, while the loop is there

  static void readNext(const std::shared_ptr<Commands>& c, StdinThread& input) {
    input.Request(StdinThread::Kind::Line, nullptr, [c](Result<std::string> line) {
      if (line) {
        c->line = TrimSpace(*line);
      } else {
        c->closed = true;  // the end of input drops a last line without a line feed
      }
      if (c->wake) c->wake->cancel();
    });
  }
};

}  // namespace

asio::awaitable<Status> runPayment(Session& s) {
  if (s.opts.paymentWatch) co_return co_await watchPayment(s);
  if (s.opts.orderPlan > 0) {
    auto order = co_await s.client->CreateOrder(s.ctx, s.opts.orderPlan);
    if (!order) co_return fail(order.error());
  }
  auto reply = co_await s.client->Payment(s.ctx, s.opts.allocateAddress);
  if (!reply) co_return fail(reply.error());
  co_return writeReply(*reply);
}

asio::awaitable<Status> watchPayment(Session& s) {
  auto ex = s.ex();
  asio::steady_timer wake(ex);
  auto commands = std::make_shared<Commands>();
  commands->wake = &wake;
  auto leave = onExit([&c = *commands] { c.wake = nullptr; });
  Commands::readNext(commands, s.input);
  CancelGuard ended(s.ctx, ex);

  Ticker ticker(std::chrono::seconds(10));
  std::string command = "refresh";
  for (;;) {
    std::optional<Error> failure;
    std::optional<std::string> completedKey;
    if (command.size() >= 6 && command.compare(0, 6, "order ") == 0) {
      auto amount = ParseInt64(std::string_view(command).substr(6));
      if (!amount || *amount <= 0) {
        failure = Error("invalid topup");
      } else if (auto r = co_await s.client->CreateOrder(s.ctx, *amount); !r) {
        failure = r.error();
      }
    } else if (command.size() >= 9 && command.compare(0, 9, "purchase ") == 0) {
      auto f = fields(command);
      std::optional<int64_t> plan, price;
      if (f.size() == 4) {
        if (auto p = ParseInt64(f[1])) plan = *p;
        if (auto p = ParseInt64(f[2])) price = *p;
      }
      if (!plan || !price) {
        failure = Error("invalid purchase");
      } else if (auto r = co_await s.client->PurchasePlan(s.ctx, *plan, *price, f[3]); !r) {
        failure = r.error();
      } else {
        completedKey = f[3];
      }
    }

    if (failure) {
      if (auto st = writeErrorLine(*failure); !st) co_return st;
    } else if (auto reply = co_await s.client->Payment(s.ctx, false); !reply) {
      if (auto st = writeErrorLine(reply.error()); !st) co_return st;
    } else if (!completedKey) {
      if (auto st = writeReply(*reply); !st) co_return st;
    } else {
      auto members = ObjectMembers(*reply);
      if (!members) co_return fail(members.error());
      boost::json::string key(*completedKey);
      std::string text = "{";
      for (auto& [name, raw] : *members) {
        if (name == "_purchase_key") continue;
        text += raw + ",";
      }
      text += "\"_purchase_key\":" + json::Serialize(boost::json::value(key)) + "}";
      if (auto st = writeText(text); !st) co_return st;
    }

    // The first of: a line, the end of input, the end of the run, the tick.
    for (;;) {
      if (commands->line) {
        command = std::move(*commands->line);
        commands->line.reset();
        Commands::readNext(commands, s.input);
        break;
      }
      if (commands->closed) co_return Status{};
      if (auto e = s.ctx->err()) co_return fail(*e);
      if (ticker.Due()) {
        ticker.Taken();
        command = "refresh";
        break;
      }
      wake.expires_at(ticker.Next());
      co_await wake.async_wait(asio::bind_cancellation_slot(ended.slot(), asio::as_tuple(asio::use_awaitable)));
    }
  }
}

}  // namespace t31
