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

// "-target tcp/1.1.1.1:5201=127.0.0.1:5201,udp/..." adds loopback servers of the caller (an
// iperf3 server, say) to the relay target map. Only loopback addresses are accepted.
t31::Status addTargets(t31::service::Service& svc, std::string_view list) {
  using namespace t31;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto slash = item.find('/');
    auto eq = item.find('=');
    if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash) {
      return fail("-target: expected network/host:port=loopback:port, got \"" + std::string(item) + "\"");
    }
    auto to = SplitHostPort(item.substr(eq + 1));
    if (!to) return fail(wrap("-target: ", to.error()));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(to->first), ec);
    std::uint16_t port = 0;
    auto [end, perr] = std::from_chars(to->second.data(), to->second.data() + to->second.size(), port);
    if (ec || perr != std::errc() || end != to->second.data() + to->second.size() || port == 0) {
      return fail("-target: bad loopback address in \"" + std::string(item) + "\"");
    }
    if (auto st = svc.relays().targets().Add(std::string(item.substr(0, slash)),
                                             std::string(item.substr(slash + 1, eq - slash - 1)),
                                             boost::asio::ip::tcp::endpoint(addr, port));
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace t31;
  std::string state, listen, host, targets;
  FlagSet flags("t31-service");
  flags.String(&state, "state", "t31-service-state", "state folder (keys, certificates, accounts, client.json)");
  flags.String(&listen, "listen", "127.0.0.1:8443", "address:port to listen on (port 0: any free port)");
  flags.String(&host, "host", "localhost", "host name in the server certificate and in client.json");
  flags.String(&targets, "target", "",
               "extra relay targets, comma-separated network/host:port=loopback:port (for example tcp/1.1.1.1:5201=127.0.0.1:5201)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args, std::cerr); !st) return st.error() == FlagSet::ErrHelp() ? 0 : 2;

  service::Options opt;
  opt.stateDir = state;
  opt.hostName = host;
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
  if (auto st = addTargets(**svc, targets); !st) {
    std::fprintf(stderr, "t31-service: %s\n", st.error().text().c_str());
    return 2;
  }
  // The one line on standard output: where to reach the service.
  auto ep = (*svc)->Endpoint();
  std::string shown = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  std::printf("listening on https://%s:%u\n", shown.c_str(), static_cast<unsigned>(ep.port()));
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    (*svc)->Stop();
    io.stop();
  });
  io.run();
  return 0;
}
