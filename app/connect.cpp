/*
 * Brings up the adapter, the engine and the routes in that order, then prints status until the run
 * or the engine ends. A step that needs undoing registers its undo in the Teardown once it has
 * succeeded, so an early return leaves only finished steps to undo. The engine works on the
 * network thread while the status loop blocks its own; cancellation callbacks join the two by
 * waking the loop's condition variable.
 */
#include "app/connect.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/command_queue.hpp"
#include "app/format.hpp"
#include "app/run.hpp"
#include "app/timers.hpp"
#include "platform/driver.hpp"
#include "platform/netconfig.hpp"
#include "platform/process_limits.hpp"
#include "vpn/vpn.hpp"

namespace t31 {
// The thread copies `input` and `cancel` rather than the Session reference, because it is detached
// and may still sit in ReadLine when the caller has moved on.
void startStdinWatcher(Session& s) {
  std::thread([input = s.input, cancel = s.cancel] {
    for (;;) {
      auto line = input->ReadLine();
      if (!line || TrimSpace(*line) == "disconnect") break;
    }
    cancel();
  }).detach();
}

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

Status connectSession(Session& s, Teardown& td, const std::vector<boost::asio::ip::address>& ips) {
  auto ex = s.net.io().get_executor();
  platform::raiseOpenFileLimit();  // a socket per relayed flow
  auto dev = platform::openTunDevice(ex, s.opts.deviceName, 1500);
  if (!dev) return fail(dev.error());
  const std::string& name = s.opts.deviceName;

  // The engine runs on the network thread; Start takes the device over.
  auto started = s.net.await([&]() -> boost::asio::awaitable<Result<std::shared_ptr<VPN>>> {
    co_return VPN::Start(ex, s.ctx, *s.client, *dev);
  }());
  if (!started) return fail(started.error());
  std::shared_ptr<VPN> v = *started;
  td.add([&s, v] { s.net.await(v->Close()); });

  auto rollback = platform::configureRoutes(name, ips);
  if (!rollback) return fail(rollback.error());
  td.add(*rollback);

  if (s.opts.duration.count() > 0) {
    auto timer = std::make_shared<OneShotTimer>(std::chrono::steady_clock::now() + s.opts.duration,
                                                [cancel = s.cancel] { cancel(); });
    td.add([timer] { timer->stop(); });
  }

  std::cout << "\n出口 IPv4 HTTPS / UDP DNS 检测通过，虚拟网卡已连接。按 Ctrl+C 断开。\n" << std::flush;

  // The loop wakes on a tick, the end of the run's context or the engine's end (its context is a
  // child of the run's, so it ends in both cases).
  // Shared with the callbacks: one may still be running on a timer or signal thread after this
  // function has returned.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto w = std::make_shared<Wake>();
  auto wake = [w] {
    // Taking the mutex keeps the notification from falling between the predicate's check and the
    // start of the wait, where it would go unnoticed until the next tick.
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  };
  Registration engineDone = v->Context()->onCancel(wake);
  Registration runDone = s.ctx->onCancel(wake);
  Ticker ticker(std::chrono::seconds(2));
  std::uint64_t lastFailures = 0;
  for (;;) {
    {
      std::unique_lock lk(w->mu);
      w->cv.wait_until(lk, ticker.Next(), [&] {
        return v->Context()->done() || s.ctx->done() || std::chrono::steady_clock::now() >= ticker.Next();
      });
    }
    // Checked before the run's context, because an engine that stopped itself has a reason to
    // return; an end without one counts as success.
    if (v->Context()->done()) {
      if (s.opts.guiWorker) printAccount(*v);
      StopCause why = v->Stopped();
      if (why.none()) return {};
      return fail(Text(why));
    }
    if (s.ctx->done()) return {};
    // If the tick due at 2 s is taken only at 7 s, the deadline becomes 6 s: one tick follows at
    // once, and the next is due at 8 s.
    ticker.Taken();

    if (s.opts.guiWorker) printAccount(*v);
    else printConcurrency(v->Account());
    std::uint64_t failures = v->Failures.load();
    std::cout << Sprintf("上传 %.2f MB  下载 %.2f MB  失败连接 %llu  本地/保留目标已过滤 %llu\n",
                        double(v->TX.load()) / 1048576.0, double(v->RX.load()) / 1048576.0,
                        (unsigned long long)failures, (unsigned long long)v->Filtered.load());
    failures = v->Failures.load();
    // The breakdown appears only when the total has grown since the last one: after 3, another 3
    // prints nothing and 5 prints it.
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
