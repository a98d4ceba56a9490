#include "app/run.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/json/stream_parser.hpp>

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
  // Members the file does not have (or has as null), for the messages about their values.
  bool urlMissing = true, keyMissing = true;
};

// Where in `text` byte `offset` lies, as "line L, column C" (both from 1; columns count bytes).
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - start + 1);
}

// The JSON text of the file, with the file's name and the place of the first error in the
// JSON reader's message.
Result<boost::json::value> parseConfig(const std::string& path, std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) {
    std::string what = path + ": " + position(text, used) + ": json: " + ec.message();
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) what += " (the file is empty)";
    return fail(Error::fromCode(ec, what));
  }
  return p.release();
}

Result<config> readConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, "open " + path + ": " + std::strerror(e)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail("read " + path + ": " + std::strerror(errno));
  auto v = parseConfig(path, ss.str());
  if (!v) return fail(v.error());
  config c;
  if (v->is_null()) return c;
  auto obj = json::AsObject(*v);
  if (!obj) return fail(wrap(path + ": ", obj.error()));
  json::Reader r(**obj);
  if (auto st = r.Get("server_url", c.ServerURL); !st) return fail(wrap(path + ": ", st.error()));
  if (auto st = r.Get("server_public_key", c.ServerPublicKey); !st) return fail(wrap(path + ": ", st.error()));
  auto present = [&](std::string_view key) {
    const auto* m = r.Find(key);
    return m != nullptr && !m->is_null();
  };
  c.urlMissing = !present("server_url");
  c.keyMissing = !present("server_public_key");
  return c;
}

// Client::New's error about a value, with a note when the value is not in the file at all.
Error configValueError(const Error& e, const std::string& path, const config& c) {
  auto note = [&](const char* key, bool missing) {
    return wrap("", e, std::string("（") + path + (missing ? " 缺少 \"" : " 中的 \"") + key + (missing ? "\"）" : "\" 为空）"));
  };
  if (c.ServerURL.empty()) return note("server_url", c.urlMissing);
  // Without a key the client falls back on the one it carries, which only fits its own service.
  if (c.ServerPublicKey.empty() && e.kind() != ErrorKind::BadServerURL) return note("server_public_key", c.keyMissing);
  return e;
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
  if (!client) return fail(configValueError(client.error(), o.cfgPath, *cfg));
  s.client = std::move(*client);

  s.input = &InputReader::Stdin();
  std::string name = o.name;
  if (name.empty()) {
    std::cerr << "账号: " << std::flush;
    auto line = s.input->ReadLine(s.ctx);
    if (!line) return fail(promptEnded(line.error()));
    name = TrimSpace(*line);
  }
  std::cerr << "密码: " << std::flush;
  std::string password;
  if (stdinIsConsole()) {
    auto line = readConsolePassword(s.ctx);
    if (!line) return fail(promptEnded(line.error()));
    password = std::move(*line);
    std::cout << "\n" << std::flush;
  } else {
    auto line = s.input->ReadLine(s.ctx);
    if (!line) return fail(promptEnded(line.error()));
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
