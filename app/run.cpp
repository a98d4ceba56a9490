#include "app/run.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>

#include "app/account_lines.hpp"
#include "app/check.hpp"
#include "app/config_file.hpp"
#include "app/connect.hpp"
#include "app/dashboard.hpp"
#include "app/exits.hpp"
#include "app/payment.hpp"
#include "app/session.hpp"
#include "app/sign_in.hpp"
#include "platform/lock.hpp"
#include "platform/netconfig.hpp"
#include "platform/signals.hpp"
#include "protocol/version.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;

// Takes the system-wide lock of the runs that configure the network. With it held, a journal left
// behind belongs to a process that is gone: what it lists is undone before anything else.
Status lockTheNetwork(Teardown& td) {
  auto release = acquireVPNLock();
  if (!release) return fail(release.error());
  td.add(*release);
  if (auto recovered = platform::recoverNetwork(); !recovered) return fail(recovered.error());
  return {};
}

// The run's context, and the watch that ends it on SIGINT and SIGTERM (Ctrl+C, a stop).
Status watchInterrupts(Session& s, Teardown& td) {
  std::tie(s.ctx, s.cancel) = WithCancel(Context::Background());
  auto unwatch = watchSignals(s.ex(), s.cancel);
  if (!unwatch) return fail(unwatch.error());
  td.add(*unwatch);
  return {};
}

// The service's client, made from the configuration.
asio::awaitable<Status> openClient(Session& s) {
  auto cfg = co_await loadConfig(s, s.opts.cfgPath);
  if (!cfg) co_return fail(cfg.error());
  auto client = Client::New(s.ex(), cfg->ServerURL, cfg->ServerPublicKey);
  if (!client) co_return fail(configValueError(client.error(), configSourceName(s.opts.cfgPath), *cfg));
  s.client = std::move(*client);
  co_return Status{};
}

// The mode the flags ask for, signed in: a worker mode, the exit list, or the exit check and the
// connect session.
asio::awaitable<Status> runMode(Session& s, Teardown& td) {
  const Options& o = s.opts;
  const Login& session = s.client->Session();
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
  if (o.checkOnly) co_return Status{};
  co_return co_await connectSession(s, td, pinned->ips);
}

// The run's steps up to the mode it dispatches to; what they obtain is released by `td`.
asio::awaitable<Status> runSteps(Session& s, Teardown& td) {
  const Options& o = s.opts;
  if (!o.jsonOutput()) std::cout << "Blue Heron client " << Version << "\n" << std::flush;
  if (o.versionOnly) co_return Status{};
  if (!o.checkOnly && !o.jsonOutput()) {
    if (auto st = lockTheNetwork(td); !st) co_return st;
  }
  if (auto st = watchInterrupts(s, td); !st) co_return st;
  if (auto st = co_await openClient(s); !st) co_return st;
  if (auto st = co_await signIn(s); !st) co_return st;
  if (!o.jsonOutput()) printSignedIn(s.client->Session());
  startExpiryTimer(s, td);
  if (!o.jsonOutput()) printAccountExpiry(s.client->Session());
  signOutAtTheEnd(s, td);
  co_return co_await runMode(s, td);
}

asio::awaitable<Status> runSession(Session& s) {
  Teardown td;
  Status st = co_await runSteps(s, td);
  co_await td.runAll();
  co_return st;
}

// Runs the steps and then the teardown on the session's loop, on the calling thread.
Status runOnTheLoop(Session& s) {
  std::optional<Status> result;
  std::exception_ptr thrown;
  asio::co_spawn(s.io, runSession(s), [&](std::exception_ptr e, Status st) {
    thrown = e;
    result = std::move(st);
    s.io.stop();  // what the run leaves pending (a reader's request, closing connections) ends here
  });
  s.io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!result) return fail("the run's loop ran out of work before the run ended");
  return *result;
}

}  // namespace

Result<int> run(const std::vector<std::string>& args) {
  Session s;
  FlagSet flags("t31");
  defineFlags(flags, s.opts);
  // The parser has written why (and the usage listing) to standard error.
  if (auto st = flags.Parse(args, std::cerr); !st) return st.error().is(FlagSet::ErrHelp()) ? 0 : 2;
  if (!flags.Args().empty()) return fail("无效的额外命令行参数，请更新客户端或启动器");
  if (auto st = runOnTheLoop(s); !st) return fail(st.error());
  return 0;
}

}  // namespace t31
