#include <iostream>
#include <sstream>
#include <thread>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "app/command_queue.hpp"
#include "app/modes.hpp"
#include "app/raw_json.hpp"
#include "base/json.hpp"

namespace t31 {
namespace {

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

}  // namespace

Status runPayment(Session& s) {
  if (s.opts.paymentWatch) return watchPayment(s);
  if (s.opts.orderPlan > 0) {
    auto order = s.net.await(s.client->CreateOrder(s.ctx, s.opts.orderPlan));
    if (!order) return fail(order.error());
  }
  auto reply = s.net.await(s.client->Payment(s.ctx, s.opts.allocateAddress));
  if (!reply) return fail(reply.error());
  return writeReply(*reply);
}

Status watchPayment(Session& s) {
  auto queue = CommandQueue::Make(s.ctx);
  std::thread([input = s.input, queue] {
    for (;;) {
      auto line = input->ReadLine();
      if (!line) break;  // the end of input drops a last line without a line feed
      if (!queue->Put(TrimSpace(*line))) return;
    }
    queue->Close();
  }).detach();

  Ticker ticker(std::chrono::seconds(10));
  std::string command = "refresh";
  for (;;) {
    std::optional<Error> failure;
    std::optional<std::string> completedKey;
    if (command.size() >= 6 && command.compare(0, 6, "order ") == 0) {
      auto amount = ParseInt64(std::string_view(command).substr(6));
      if (!amount || *amount <= 0) {
        failure = Error("invalid topup");
      } else if (auto r = s.net.await(s.client->CreateOrder(s.ctx, *amount)); !r) {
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
      } else if (auto r = s.net.await(s.client->PurchasePlan(s.ctx, *plan, *price, f[3])); !r) {
        failure = r.error();
      } else {
        completedKey = f[3];
      }
    }

    if (failure) {
      if (auto st = writeErrorLine(*failure); !st) return st;
    } else if (auto reply = s.net.await(s.client->Payment(s.ctx, false)); !reply) {
      if (auto st = writeErrorLine(reply.error()); !st) return st;
    } else if (!completedKey) {
      if (auto st = writeReply(*reply); !st) return st;
    } else {
      auto members = ObjectMembers(*reply);
      if (!members) return fail(members.error());
      boost::json::string key(*completedKey);
      std::string text = "{";
      for (auto& [name, raw] : *members) {
        if (name == "_purchase_key") continue;
        text += raw + ",";
      }
      text += "\"_purchase_key\":" + json::Serialize(boost::json::value(key)) + "}";
      if (auto st = writeText(text); !st) return st;
    }

    switch (queue->Wait(ticker.Next(), command)) {
      case CommandQueue::Event::Command:
        break;
      case CommandQueue::Event::Tick:
        ticker.Taken();
        command = "refresh";
        break;
      case CommandQueue::Event::Closed:
        return {};
      case CommandQueue::Event::Ended:
        return fail(*s.ctx->err());
    }
  }
}

}  // namespace t31
