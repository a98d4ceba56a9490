#pragma once
// The service's relay targets. A relay never reaches the address it names: the target map sends
// every (network, host:port) it knows to a loopback server, and a target it does not know is
// refused. Built in, each a server of this service on 127.0.0.1:
//   tcp 1.1.1.1:443, tcp [2606:4700:4700::1111]:443  the resolver's HTTPS endpoint: a certificate
//        for ResolverHost from the service's CA; GET /cdn-cgi/trace answers 200
//   udp 1.1.1.1:53, udp [2606:4700:4700::1111]:53    a DNS responder answering A queries
//   tcp 1.1.1.1:7, udp 1.1.1.1:7                     echo
//   tcp 1.1.1.1:9                                    discard (reads and drops)
//   tcp 1.1.1.1:19                                   source (sends until the relay closes)
// Tests and benchmarks add their own loopback servers with Add.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace t31::service {

// The published host name of the public resolver, as the client's exit check uses it.
inline constexpr std::string_view ResolverHost = "one.one.one.one";

class TargetMap {
 public:
  // Maps `target` (host:port as relays name it) on `network` ("tcp" or "udp") to a loopback
  // port. Anything but a loopback address is refused.
  Status Add(std::string network, std::string target, const boost::asio::ip::tcp::endpoint& loopback);
  std::optional<boost::asio::ip::tcp::endpoint> Lookup(std::string_view network, std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, boost::asio::ip::tcp::endpoint, std::less<>> map_;
};

// The built-in loopback servers, running on `ex`. `control` is the switch file (relay_switches.hpp).
class Targets {
 public:
  static Result<std::unique_ptr<Targets>> Start(boost::asio::any_io_executor ex, const std::filesystem::path& stateDir,
                                                std::filesystem::path control, TargetMap& map);
  ~Targets();
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace t31::service
