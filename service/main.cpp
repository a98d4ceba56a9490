// t31-service: the local service for tests, the demo and benchmarks.
#include <charconv>
#include <cstdio>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/flags.hpp"
#include "base/hostport.hpp"
#include "service/service.hpp"

namespace {

struct ExtraTarget {
  std::string network, target;
  boost::asio::ip::tcp::endpoint loopback;
};

// "-target tcp/1.1.1.1:5201=127.0.0.1:5201,udp/..." adds loopback servers of the caller (an
// iperf3 server, say) to the relay target map. Checked whole before the service listens, so that
// a mistake ends the start before anything is announced. Only loopback addresses are accepted.
t31::Result<std::vector<ExtraTarget>> parseTargets(std::string_view list) {
  using namespace t31;
  std::vector<ExtraTarget> out;
  // Each round cuts one item off the front. A comma at the very end adds no item, but an empty
  // item before a comma is an error.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto slash = item.find('/');
    auto eq = item.find('=');
    // The first "=" must come after the first "/", or the length eq - slash - 1 below would wrap
    // around.
    if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash) {
      return fail("-target: expected network/host:port=loopback:port, got \"" + std::string(item) + "\"");
    }
    ExtraTarget t{std::string(item.substr(0, slash)), std::string(item.substr(slash + 1, eq - slash - 1)), {}};
    if (t.network != "tcp" && t.network != "udp") {
      return fail("-target: the network must be tcp or udp, got \"" + std::string(item) + "\"");
    }
    if (auto named = SplitHostPort(t.target); !named) return fail(wrap("-target: ", named.error()));
    auto to = SplitHostPort(item.substr(eq + 1));
    if (!to) return fail(wrap("-target: ", to.error()));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(to->first), ec);
    std::uint16_t port = 0;
    auto [end, perr] = std::from_chars(to->second.data(), to->second.data() + to->second.size(), port);
    // from_chars reports a value over 65535 as an error and stops at the first character that is
    // no digit, so the check of end refuses 5201x. Port 0 is refused because nothing can be
    // reached there.
    if (ec || perr != std::errc() || end != to->second.data() + to->second.size() || port == 0) {
      return fail("-target: bad loopback address in \"" + std::string(item) + "\"");
    }
    if (!addr.is_loopback()) {
      return fail("-target: " + addr.to_string() + " is not a loopback address (in \"" + std::string(item) + "\")");
    }
    t.loopback = boost::asio::ip::tcp::endpoint(addr, port);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Exit status 2 means a bad flag, 1 that the service did not start, and 0 a stop by signal or a
// request for help. The form of -target, -relay-wait and -listen is checked before
// Service::Start(), so a mistake there ends the program before the service exists.
int main(int argc, char** argv) {
  using namespace t31;
  std::string state, listen, host, targets;
  FlagSet flags("t31-service");
  flags.String(&state, "state", "t31-service-state", "state folder (keys, certificates, accounts, client.json)");
  flags.String(&listen, "listen", "127.0.0.1:8443", "address:port to listen on (port 0: any free port)");
  flags.String(&host, "host", "",
               "host name in the server certificate and in client.json (default localhost, or the listen address when localhost does not reach it)");
  flags.String(&targets, "target", "",
               "extra relay targets, comma-separated network/host:port=loopback:port (for example tcp/1.1.1.1:5201=127.0.0.1:5201)");
  std::chrono::nanoseconds relayWait{};
  flags.Duration(&relayWait, "relay-wait", service::kRelayWaitLimit,
                 "close a relay WebSocket that has waited this long for handshake message 1 (as a server that drops idle connections)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args, std::cerr); !st) return st.error() == FlagSet::ErrHelp() ? 0 : 2;

  auto extra = parseTargets(targets);
  if (!extra) {
    std::fprintf(stderr, "t31-service: %s\n", extra.error().text().c_str());
    return 2;
  }

  service::Options opt;
  opt.stateDir = state;
  opt.hostName = host;
  // A limit of zero would run out before message 1 could arrive.
  if (relayWait.count() <= 0) {
    std::fprintf(stderr, "t31-service: -relay-wait must be greater than 0\n");
    return 2;
  }
  opt.relayWaitLimit = relayWait;
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // [::1]:8443 gives [::1] and 8443, and the brackets are then taken off.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "t31-service: -listen must be address:port\n");
    return 2;
  }
  opt.listenAddress = listen.substr(0, colon);
  if (opt.listenAddress.size() >= 2 && opt.listenAddress.front() == '[' && opt.listenAddress.back() == ']') {
    opt.listenAddress = opt.listenAddress.substr(1, opt.listenAddress.size() - 2);
  }
  std::string_view portText = std::string_view(listen).substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), opt.port);
  // An empty port fails here too, as from_chars finds no digits; 0 is let through and asks for any
  // free port.
  if (ec != std::errc() || end != portText.data() + portText.size()) {
    std::fprintf(stderr, "t31-service: bad port in -listen: %s\n", listen.c_str());
    return 2;
  }

  boost::asio::io_context io;
  auto svc = service::Service::Start(io.get_executor(), opt);
  if (!svc) {
    std::fprintf(stderr, "t31-service: %s\n", svc.error().text().c_str());
    return 1;
  }
  // io.run() has not been called yet, so no handler on io runs before the extra targets are added.
  for (const ExtraTarget& t : *extra) {
    if (auto st = (*svc)->relays().targets().Add(t.network, t.target, t.loopback); !st) {
      std::fprintf(stderr, "t31-service: %s\n", st.error().text().c_str());
      return 2;
    }
  }
  // The one line on standard output: where to reach the service.
  auto ep = (*svc)->Endpoint();
  // An IPv6 address needs brackets in a URL, or its colons would run into the port.
  std::string shown = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  std::printf("listening on https://%s:%u\n", shown.c_str(), static_cast<unsigned>(ep.port()));
  // Standard output to a pipe is fully buffered, so without the flush a program that waits for
  // this line would not see it.
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    // An error means that the wait was cancelled, not that a signal came.
    if (e) return;
    (*svc)->Stop();
    // Open connections would keep run() going, so the loop is stopped outright instead of waiting
    // for them.
    io.stop();
  });
  io.run();
  return 0;
}
