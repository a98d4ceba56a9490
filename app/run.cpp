#include "app/run.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "app/check.hpp"
#include "app/connect.hpp"
#include "app/exits.hpp"
#include "app/modes.hpp"
#include "app/format.hpp"
#include "app/session.hpp"
#include "app/timers.hpp"
#include "app/transport.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "platform/console.hpp"
#include "platform/lock.hpp"
#include "platform/netconfig.hpp"
#include "platform/signals.hpp"
#include "protocol/version.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;

// The configuration file client.json.
struct config {
  std::string ServerURL;        // "server_url"
  std::string ServerPublicKey;  // "server_public_key"
};

Result<config> readConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, "open " + path + ": " + std::strerror(e)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail("read " + path + ": " + std::strerror(errno));
  auto v = json::Parse(ss.str());
  if (!v) return fail(v.error());
  config c;
  if (v->is_null()) return c;
  auto obj = json::AsObject(*v);
  if (!obj) return fail(obj.error());
  json::Reader r(**obj);
  if (auto st = r.Get("server_url", c.ServerURL); !st) return fail(st.error());
  if (auto st = r.Get("server_public_key", c.ServerPublicKey); !st) return fail(st.error());
  return c;
}


void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

void printConcurrency(const AccountStatus& a) {
  std::string active = a.ConcurrencyActive ? std::to_string(*a.ConcurrencyActive) : "--";
  std::cout << "当前并发：" << active << " 条 / 并发上限：" << a.ConcurrencyLimit << " 条（账号所有设备）\n"
            << std::flush;
}

Status run(const std::vector<std::string>& args) {
  Session s;
  Teardown td;  // declared after the session: its steps run while the session is still whole

  Options& o = s.opts;
  FlagSet flags("t31");
  defineFlags(flags, o);
  if (auto st = flags.Parse(args, std::cerr); !st) {
    std::exit(st.error().is(FlagSet::ErrHelp()) ? 0 : 2);
  }
  if (!flags.Args().empty()) return fail("无效的额外命令行参数，请更新客户端或启动器");
  if (!o.jsonOutput()) std::cout << "Blue Heron client " << Version << "\n" << std::flush;
  if (o.versionOnly) return {};

  if (!o.checkOnly && !o.jsonOutput()) {
    auto release = acquireVPNLock();
    if (!release) return fail(release.error());
    td.add(*release);
    // With the lock held, a journal left behind belongs to a process that is gone: undo what it
    // lists before anything else.
    if (auto recovered = platform::recoverNetwork(); !recovered) return fail(recovered.error());
  }

  auto cfg = readConfig(o.cfgPath);
  if (!cfg) return fail(cfg.error());

  std::tie(s.ctx, s.cancel) = WithCancel(Context::Background());
  auto unwatch = watchSignals(s.cancel);
  if (!unwatch) return fail(unwatch.error());
  td.add(*unwatch);
  td.add([&s] { s.net.stop(); });

  auto client = Client::New(s.net.io().get_executor(), cfg->ServerURL, cfg->ServerPublicKey);
  if (!client) return fail(client.error());
  s.client = std::move(*client);

  s.input = &InputReader::Stdin();
  std::string name = o.name;
  if (name.empty()) {
    std::cerr << "账号: " << std::flush;
    auto line = s.input->ReadLine();
    if (!line) return fail(line.error());
    name = TrimSpace(*line);
  }
  std::cerr << "密码: " << std::flush;
  std::string password;
  if (stdinIsConsole()) {
    auto line = readConsolePassword();
    if (!line) return fail(line.error());
    password = std::move(*line);
    std::cout << "\n" << std::flush;
  } else {
    auto line = s.input->ReadLine();
    if (!line) return fail(line.error());
    password = std::move(*line);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.back() = '\0';
      password.pop_back();
    }
  }
  Status login = s.net.await(s.client->Login(s.ctx, name, password));
  cleanse(password);
  if (!login) return fail(login.error());

  const Login& session = s.client->Session;
  if (!o.jsonOutput()) {
    std::cout << "登录成功，账号密钥已自动加载。\n"
              << Sprintf("VIP%lld · 并发上限 %lld · 已用 %.3f / %.3f GB\n", (long long)session.VIP,
                        (long long)session.ConcurrencyLimit, double(session.TrafficUsed) / 1e9,
                        double(session.TrafficLimit) / 1e9)
              << std::flush;
    printConcurrency(session);
  }

  if (auto expires = ParseRFC3339(session.Expires)) {
    auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires->UTC);
    auto expiry = std::make_shared<OneShotTimer>(at, [cancel = s.cancel] {
      std::cout << "\n账号或会话已到期，正在断开连接。\n" << std::flush;
      cancel();
    });
    td.add([expiry] { expiry->stop(); });
  }

  if (!o.jsonOutput() && session.AccountExpires) {
    auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(session.AccountExpires->UTC);
    std::cout << "账号到期时间： " << FormatLocal(at) << "\n" << std::flush;
  }

  td.add([&s] {
    // The logout has a context of its own: the run's may already have ended.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    (void)s.net.await(s.client->Logout(ctx));
    cancel();
  });

  if (o.paymentJSON) return runPayment(s);
  if (o.dashboardJSON && !session.ServiceError.empty()) return runDashboard(s, {});
  auto proxies = s.net.await(s.client->Proxies(s.ctx));
  if (!proxies) return fail(proxies.error());
  if (o.dashboardJSON) return runDashboard(s, *proxies);

  bool listed = false;
  if (auto st = selectExit(s, *proxies, listed); !st) return st;
  if (listed) return {};
  if (o.guiWorker) startStdinWatcher(s);
  // The check already runs over the pinned transport.
  auto pinned = s.net.await(transportDialer(s.client->BaseURL));
  if (!pinned) return fail(pinned.error());
  pinTransport(*s.client->HTTP, *pinned);
  if (auto st = checkExit(s.net, s.ctx, *s.client); !st) return st;
  if (s.opts.checkOnly) return {};
  return connectSession(s, td, pinned->ips);
}

}  // namespace t31
