#include <iostream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/command_queue.hpp"
#include "app/modes.hpp"
#include "base/json.hpp"

namespace t31 {
namespace {

Status writeLine(const boost::json::value& v) {
  std::cout << json::Serialize(v) << "\n" << std::flush;
  if (!std::cout) return fail("write /dev/stdout: 写入标准输出失败");
  return {};
}

}  // namespace

Status runDashboard(Session& s, const std::vector<Proxy>& exits) {
  boost::json::object line;
  line["account"] = ToJSON(static_cast<const AccountStatus&>(s.client->Session));
  line["proxies"] = ToJSON(exits);
  if (auto st = writeLine(line); !st) return st;
  return watchDashboard(s);
}

Status watchDashboard(Session& s) {
  auto [ctx, cancel] = WithCancel(s.ctx);
  struct Stop {
    CancelFunc& cancel;
    ~Stop() { cancel(); }
  } stop{cancel};

  // One read from standard input, whatever it gives, asks for the stop. The reader is not
  // stopped by the loop; it ends with the process.
  std::thread([input = s.input, cancel = cancel] {
    (void)input->ReadLine();
    cancel();
  }).detach();

  auto queue = CommandQueue::Make(ctx);  // never fed: waits for the ticker or the stop
  Ticker ticker(std::chrono::seconds(2));
  for (;;) {
    std::string unused;
    if (queue->Wait(ticker.Next(), unused) != CommandQueue::Event::Tick) return {};
    ticker.Taken();

    auto account = s.net.await(s.client->Account(ctx));
    if (!account) return fail(account.error());
    boost::json::object line;
    line["account"] = ToJSON(*account);
    AccountStatus& held = s.client->Session;
    if (!held.ServiceError.empty() && account->ServiceError.empty()) {
      if (auto exits = s.net.await(s.client->Proxies(ctx))) line["proxies"] = ToJSON(*exits);
    }
    held = *account;
    if (auto st = writeLine(line); !st) return st;
  }
}

}  // namespace t31
