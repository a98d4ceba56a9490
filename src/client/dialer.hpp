#pragma once
// Dialing the service. Every connection that the client opens is made here: the API calls' (the
// HTTPS client, https_client.hpp), the relays' and the spare relay transports' (relay_transport.hpp,
// spares.hpp). Two steps:
//   TCP:  through the dial function in use: DefaultDial (resolve, connect within 10 s) unless one
//         was given, or installed later such as the pinned dialer to the server's bypass addresses
//         (transportDialer); a dialed socket has no delay and TCP keep-alive every 30 s
//   TLS:  1.2 or newer, peer certificate verified against OpenSSL's default verify paths
//         (SSL_CERT_FILE / SSL_CERT_DIR apply; on Windows also the system "ROOT" store), host name
//         (or IP address) checked, SNI sent, ALPN offers http/1.1 only; handshake bounded by 10 s
//         and by the caller's context; TLS 1.3 sessions kept in memory per host:port and offered
//         to that host:port alone, once each (see tls_sessions.hpp); key exchange groups as the
//         system's settings allow them, the cheapest first (X25519, P-256, …)
// Beast and asio::ssl stay out of this header; tls_stream.hpp has the connection types.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

class TlsSocket;
class TlsStream;

// Opens a TCP connection to host:port; must end when ctx ends.
using DialFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    Ctx ctx, std::string host, std::string port)>;

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kTCPKeepAlive{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::chrono::seconds kPinnedConnectTimeout{8};

// The default dial: resolve, connect within kDialTimeout, keep-alive every kTCPKeepAlive.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DefaultDial(Ctx ctx, std::string host,
                                                                         std::string port);

// The dial action over the server's bypass addresses `ips`: a TCP connection to each address in
// turn at the requested port (the requested host is ignored), each within kPinnedConnectTimeout
// and under the caller's context, TCP keep-alive every 30 s. The first that connects is returned;
// when all fail, the last error.
DialFunc pinnedDialer(std::vector<boost::asio::ip::address> ips);

// The service's transport pinned to the server's IPv4 addresses: every service call and every
// relay then connects to one of those addresses (which the network configuration routes around
// the adapter), while TLS and the Host header still use the URL's host name.
struct PinnedTransport {
  std::vector<boost::asio::ip::address> ips;  // IPv4 only, in resolver order
  DialFunc dial;                              // pinnedDialer(ips)
};

// Resolves the host of `base` with the system resolver and keeps its IPv4 addresses (IPv4-mapped
// IPv6 addresses in their 4-byte form). Fails with the URL parser's or the resolver's error, or
// "服务器域名没有 IPv4 地址".
boost::asio::awaitable<Result<PinnedTransport>> transportDialer(std::string base);

// What every dial does once its connect has ended. The error of a failed connect, for `where`
// ("dial tcp host:port: "): the context's reason when it has ended, "i/o timeout" (a deadline
// error) when the connect's own time limit passed, the system error otherwise.
Error DialError(const Ctx& ctx, std::string_view where, const boost::system::error_code& ec);
// The options of a connected socket: no delay, TCP keep-alive every kTCPKeepAlive.
void SetDialedOptions(boost::asio::ip::tcp::socket& sock);

// The dial function in use and the TLS settings, with the sessions kept for resuming. Copies
// share one state: the HTTPS client, the relays and the spares of one Client dial through the
// same one. Safe to use from several threads; connections run on the executor given here.
class Dialer {
 public:
  // `dial` may be empty: DefaultDial is used then.
  explicit Dialer(boost::asio::any_io_executor ex, DialFunc dial = {});

  // Replaces the dial function for connections opened from now on.
  void SetDial(DialFunc dial);
  DialFunc Dial() const;
  // Grows with every SetDial: connections kept from before a change can tell.
  std::uint64_t DialGeneration() const;

  // Connects to host:port with the dial function and completes a TLS handshake, under ctx. The
  // handshake's errors: the context's reason when it has ended, "TLS handshake timeout" (a
  // deadline error) after kTLSHandshakeTimeout, "tls: failed to verify certificate: …" for a
  // certificate that fails the checks, the system's error otherwise.
  // As a TlsSocket: lean while idle, for relays.
  boost::asio::awaitable<Result<TlsSocket>> TLS(Ctx ctx, std::string host, std::string port) const;
  // As an asio::ssl stream, for HTTP exchanges (the caller sets the time limits of what follows).
  boost::asio::awaitable<Result<TlsStream>> TLSStream(Ctx ctx, std::string host, std::string port) const;

  // TLS sessions kept for resuming connections to host:port.
  std::size_t ResumableSessions(std::string_view host, std::string_view port) const;
  // Drops every kept TLS session (at sign-out): the next connections make full handshakes.
  void ForgetSessions();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace t31
