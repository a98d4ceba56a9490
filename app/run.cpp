#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/json/stream_parser.hpp>

#include "app/check.hpp"
#include "app/connect.hpp"
#include "app/exits.hpp"
#include "app/modes.hpp"
#include "app/format.hpp"
#include "app/session.hpp"
#include "base/cleanse.hpp"
#include "base/context_asio.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "platform/console.hpp"
#include "platform/lock.hpp"
#include "platform/netconfig.hpp"
#include "platform/signals.hpp"
#include "protocol/version.hpp"
#include "vpn/stop_cause.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

// The configuration from its JSON text; `path` names where it came from in the messages.
Result<config> configFromText(const std::string& path, std::string_view text) {
  auto v = parseConfig(path, text);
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

Result<config> readConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, "open " + path + ": " + std::strerror(e)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail("read " + path + ": " + std::strerror(errno));
  return configFromText(path, ss.str());
}

// "-config -": the configuration is the first line of standard input, ahead of the password. The
// window hands its workers the configuration this way, from its own memory: a worker that runs
// with administrator rights never signs in to whatever a file that the unelevated user can
// rewrite names.
constexpr std::string_view kConfigFromInput = "-";
constexpr std::string_view kConfigInputName = "standard input";

asio::awaitable<Result<config>> loadConfig(Session& s, const std::string& path) {
  if (path != kConfigFromInput) co_return readConfig(path);
  auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
  if (!line) co_return fail(promptEnded(line.error()));
  std::string_view text = *line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  co_return configFromText(std::string(kConfigInputName), text);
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

// The run's steps up to the mode it dispatches to; what they obtain is released by `td`.
asio::awaitable<Status> runSteps(Session& s, Teardown& td, const std::vector<std::string>& args) {
  Options& o = s.opts;
  FlagSet flags("t31");
  defineFlags(flags, o);
  if (auto st = flags.Parse(args, std::cerr); !st) {
    std::exit(st.error().is(FlagSet::ErrHelp()) ? 0 : 2);
  }
  if (!flags.Args().empty()) co_return fail("无效的额外命令行参数，请更新客户端或启动器");
  if (!o.jsonOutput()) std::cout << "Blue Heron client " << Version << "\n" << std::flush;
  if (o.versionOnly) co_return Status{};

  if (!o.checkOnly && !o.jsonOutput()) {
    auto release = acquireVPNLock();
    if (!release) co_return fail(release.error());
    td.add(*release);
    // With the lock held, a journal left behind belongs to a process that is gone: undo what it
    // lists before anything else.
    if (auto recovered = platform::recoverNetwork(); !recovered) co_return fail(recovered.error());
  }

  std::tie(s.ctx, s.cancel) = WithCancel(Context::Background());
  auto unwatch = watchSignals(s.ex(), s.cancel);
  if (!unwatch) co_return fail(unwatch.error());
  td.add(*unwatch);

  auto cfg = co_await loadConfig(s, o.cfgPath);
  if (!cfg) co_return fail(cfg.error());
  const std::string cfgName = o.cfgPath == kConfigFromInput ? std::string(kConfigInputName) : o.cfgPath;

  auto client = Client::New(s.ex(), cfg->ServerURL, cfg->ServerPublicKey);
  if (!client) co_return fail(configValueError(client.error(), cfgName, *cfg));
  s.client = std::move(*client);

  std::string name = o.name;
  if (name.empty()) {
    std::cerr << "账号: " << std::flush;
    auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    name = TrimSpace(*line);
  }
  std::cerr << "密码: " << std::flush;
  std::string password;
  if (stdinIsConsole()) {
    auto line = co_await s.input.Read(StdinThread::Kind::Password, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    password = std::move(*line);
    std::cout << "\n" << std::flush;
  } else {
    auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    password = std::move(*line);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.back() = '\0';
      password.pop_back();
    }
  }
  Status login = co_await s.client->Login(s.ctx, name, password);
  Cleanse(password);
  if (!login) co_return fail(login.error());

  const Login& session = s.client->Session();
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
    auto expiry = std::make_shared<asio::system_timer>(s.ex(), at);
    expiry->async_wait([expiry, cancel = s.cancel](const boost::system::error_code& ec) {
      if (ec) return;  // stopped
      std::cout << "\n" << SessionExpiryText() << "\n" << std::flush;
      cancel();
    });
    td.add([expiry] { expiry->cancel(); });
  }

  if (!o.jsonOutput() && session.AccountExpires) {
    auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(session.AccountExpires->UTC);
    std::cout << "账号到期时间： " << FormatLocal(at) << "\n" << std::flush;
  }

  td.addAsync([&s]() -> asio::awaitable<void> {
    // The logout has a context of its own: the run's may already have ended.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, s.ex());
    (void)co_await s.client->Logout(ctx);
    cancel();
  });

  if (o.paymentJSON) co_return co_await runPayment(s);
  if (o.dashboardJSON && !session.ServiceError.empty()) co_return co_await runDashboard(s, {});
  auto proxies = co_await s.client->Proxies(s.ctx);
  if (!proxies) co_return fail(proxies.error());
  if (o.dashboardJSON) co_return co_await runDashboard(s, *proxies);

  bool listed = false;
  if (auto st = co_await selectExit(s, *proxies, listed); !st) co_return st;
  if (listed) co_return Status{};
  if (o.guiWorker) startStdinWatcher(s);
  // The check already runs over the pinned transport.
  auto pinned = co_await transportDialer(s.client->BaseURL());
  if (!pinned) co_return fail(pinned.error());
  s.client->PinTransport(*pinned);
  if (auto st = co_await checkExit(s.ctx, *s.client); !st) co_return st;
  if (s.opts.checkOnly) co_return Status{};
  co_return co_await connectSession(s, td, pinned->ips);
}

asio::awaitable<Status> runSession(Session& s, const std::vector<std::string>& args) {
  Teardown td;
  Status st = co_await runSteps(s, td, args);
  co_await td.runAll();
  co_return st;
}

}  // namespace

void printConcurrency(const AccountStatus& a) {
  std::string active = a.ConcurrencyActive ? std::to_string(*a.ConcurrencyActive) : "--";
  std::cout << "当前并发：" << active << " 条 / 并发上限：" << a.ConcurrencyLimit << " 条（账号所有设备）\n"
            << std::flush;
}

Status run(const std::vector<std::string>& args) {
  Session s;
  std::optional<Status> result;
  std::exception_ptr thrown;
  asio::co_spawn(s.io, runSession(s, args), [&](std::exception_ptr e, Status st) {
    thrown = e;
    result = std::move(st);
    s.io.stop();  // what the run leaves pending (a reader's request, closing connections) ends here
  });
  s.io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) return fail("the run's loop ran out of work before the run ended");
  return *result;
}

}  // namespace t31
