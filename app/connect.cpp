#include "app/connect.hpp"

#include <cstdio>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/format.hpp"
#include "app/run.hpp"
#include "app/ticker.hpp"
#include "base/async.hpp"
#include "base/context_asio.hpp"
#include "platform/driver.hpp"
#include "platform/netconfig.hpp"
#include "platform/process_limits.hpp"
#include "vpn/engine.hpp"

namespace t31 {

namespace asio = boost::asio;

namespace {

void watchForDisconnect(StdinThread& input, CancelFunc cancel) {
  input.Request(StdinThread::Kind::Line, nullptr, [&input, cancel](Result<std::string> line) {
    if (!line || TrimSpace(*line) == "disconnect") return cancel();
    watchForDisconnect(input, cancel);
  });
}

}  // namespace

void startStdinWatcher(Session& s) { watchForDisconnect(s.input, s.cancel); }

void printAccount(const VPN& v) {
  AccountStatus a = v.Account();
  if (StopCause why = v.Stopped(); why.is(AccountState::AllowanceUsedUp)) {
    // After a stop for a used-up allowance the figure is raised to the limit if it lies below: 990
    // of 1000 is reported as 1000.
    if (a.TrafficUsed < a.TrafficLimit) a.TrafficUsed = a.TrafficLimit;
    a.ServiceError = Text(why);
  }
  std::cout << "T31_ACCOUNT " << Marshal(a) << "\n" << std::flush;
}

asio::awaitable<Status> connectSession(Session& s, Teardown& td, const std::vector<asio::ip::address>& ips) {
  auto ex = s.ex();
  platform::raiseOpenFileLimit();  // a socket per relayed flow
  auto dev = platform::openTunDevice(ex, s.opts.deviceName, 1500);
  if (!dev) co_return fail(dev.error());
  const std::string& name = s.opts.deviceName;

  // Start takes the device over.
  auto started = VPN::Start(ex, s.ctx, *s.client, *dev);
  if (!started) co_return fail(started.error());
  std::shared_ptr<VPN> v = *started;
  td.addAsync([v]() -> asio::awaitable<void> { co_await v->Close(); });

  // The network configuration runs beside the loop: the engine serves the adapter meanwhile.
  auto rollback = co_await besideTheLoop([&] { return platform::configureRoutes(name, ips); });
  if (!rollback) co_return fail(rollback.error());
  td.addAsync([undo = *rollback]() -> asio::awaitable<void> {
    co_await besideTheLoop([&] { undo(); });
  });

  if (s.opts.duration.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(ex, s.opts.duration);
    timer->async_wait([timer, cancel = s.cancel](const boost::system::error_code& ec) {
      if (!ec) cancel();
    });
    td.add([timer] { timer->cancel(); });
  }

  std::cout << "\n出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。\n" << std::flush;

  // The loop wakes on a tick or the engine's end (its context is a child of the run's, so it ends
  // in both cases).
  CancelGuard woken(v->Context(), ex);
  asio::steady_timer tick(ex);
  Ticker ticker(std::chrono::seconds(2));
  std::uint64_t lastFailures = 0;
  for (;;) {
    if (v->Context()->done()) {
      if (s.opts.guiWorker) printAccount(*v);
      StopCause why = v->Stopped();
      if (why.none()) co_return Status{};
      co_return fail(Text(why));
    }
    if (s.ctx->done()) co_return Status{};
    if (!ticker.Due()) {
      tick.expires_at(ticker.Next());
      co_await tick.async_wait(asio::bind_cancellation_slot(woken.slot(), asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    ticker.Taken();

    if (s.opts.guiWorker) printAccount(*v);
    else printConcurrency(v->Account());
    std::uint64_t failures = v->Failures.load();
    std::cout << Sprintf("上传 %.2f MB  下载 %.2f MB  失败连接 %llu  本地/保留目标已过滤 %llu\n",
                        double(v->TX.load()) / 1048576.0, double(v->RX.load()) / 1048576.0,
                        (unsigned long long)failures, (unsigned long long)v->Filtered.load());
    failures = v->Failures.load();
    if (failures > lastFailures) {
      FailureStats f = v->FailureStats();
      std::cout << Sprintf("\n失败分类 TCP/IPv4=%llu TCP/IPv6=%llu UDP/IPv4=%llu UDP/IPv6=%llu 并发已满=%llu\n",
                          (unsigned long long)f.TCP4, (unsigned long long)f.TCP6, (unsigned long long)f.UDP4,
                          (unsigned long long)f.UDP6, (unsigned long long)f.Capacity)
                << "最近失败：" << f.Last << "\n";
      lastFailures = failures;
    }
    std::cout << std::flush;
  }
}

}  // namespace t31
