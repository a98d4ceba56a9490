#pragma once
// Pinning the service's HTTPS transport to the server's IPv4 addresses: every service call and
// every relay then connects to one of those addresses (which the network configuration routes
// around the adapter), while TLS and the Host header still use the URL's host name.
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "client/https_client.hpp"

namespace t31 {

inline constexpr std::chrono::seconds kPinnedConnectTimeout{8};

struct PinnedTransport {
  std::vector<boost::asio::ip::address> ips;  // IPv4 only, in resolver order
  DialFunc dial;                              // tries ips in order; the requested host is ignored
};

// Resolves the host of `base` with the system resolver and keeps its IPv4 addresses (IPv4-mapped
// IPv6 addresses in their 4-byte form). Fails with the URL parser's or the resolver's error, or
// "服务器域名没有 IPv4 地址".
boost::asio::awaitable<Result<PinnedTransport>> transportDialer(std::string base);

// The dial action over `ips`: a TCP connection to each address in turn at the requested port,
// each within kPinnedConnectTimeout and under the caller's context, TCP keep-alive every 30 s.
// The first that connects is returned; when all fail, the last error.
DialFunc pinnedDialer(std::vector<boost::asio::ip::address> ips);

// Closes the transport's idle connections and installs the pinned dialer.
void pinTransport(HttpsClient& http, const PinnedTransport& t);

}  // namespace t31
