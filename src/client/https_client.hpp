#pragma once
// The HTTPS client that carries API calls and opens relay connections. Settings:
//   dial:  replaceable; the default resolves and connects within 10 s, TCP keep-alive every 30 s
//   TLS:   1.2 or newer, peer certificate verified against OpenSSL's default verify paths
//          (SSL_CERT_FILE / SSL_CERT_DIR apply; on Windows also the system "ROOT" store), host name (or IP address) checked, SNI sent,
//          ALPN offers http/1.1 only; handshake bounded by 10 s; TLS 1.3 sessions kept in memory per
//          host:port and offered to that host:port alone, once each (see tls_sessions.hpp); key
//          exchange groups as the system's settings allow them, the cheapest first (X25519, P-256, …)
//   HTTP:  HTTP/1.1, no proxy, redirects refused ("redirects are forbidden")
//   pool:  at most 8 idle connections per host:port, each closed after 60 s idle
// Beast and asio::ssl stay out of this header; tls_stream.hpp exposes the TLS stream for callers
// that need one (WebSocket relays).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

// Opens a TCP connection to host:port; must end when ctx ends.
using DialFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    Ctx ctx, std::string host, std::string port)>;

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kTCPKeepAlive{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::size_t kMaxIdlePerHost = 8;
inline constexpr std::chrono::seconds kIdleConnTimeout{60};

// The default dial: resolve, connect within kDialTimeout, keep-alive every kTCPKeepAlive.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DefaultDial(Ctx ctx, std::string host,
                                                                         std::string port);

// What every dial does once its connect has ended. The error of a failed connect, for `where`
// ("dial tcp host:port: "): the context's reason when it has ended, "i/o timeout" (a deadline
// error) when the connect's own time limit passed, the system error otherwise.
Error DialError(const Ctx& ctx, std::string_view where, const boost::system::error_code& ec);
// The options of a connected socket: no delay, TCP keep-alive every kTCPKeepAlive.
void SetDialedOptions(boost::asio::ip::tcp::socket& sock);

struct HttpResponse {
  int status = 0;
  std::string body;  // read only for status 200, at most the caller's limit
};

class HttpsClient {
 public:
  // `dial` may be empty: DefaultDial is used then.
  explicit HttpsClient(boost::asio::any_io_executor ex, DialFunc dial = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Replaces the dial function for connections opened from now on.
  void SetDial(DialFunc dial);
  DialFunc Dial() const;

  // POSTs `body` to the https `url`. The body of a 200 reply is read up to `maxBody` bytes and
  // the rest is never read; other replies are returned with their status and no body. Runs until
  // ctx ends (the caller sets the deadline). Errors read `Post "<url>": <cause>`.
  boost::asio::awaitable<Result<HttpResponse>> Post(Ctx ctx, std::string url, std::string contentType,
                                                    std::string body, std::size_t maxBody);

  // Idle pooled connections to host:port (all hosts when host is empty).
  std::size_t IdleConnections(std::string_view host = {}, std::string_view port = {}) const;
  // Closes every idle connection.
  void CloseIdleConnections();
  // TLS sessions kept for resuming connections to host:port.
  std::size_t ResumableSessions(std::string_view host, std::string_view port) const;
  // Drops every kept TLS session (at sign-out): the next connections make full handshakes.
  void ForgetSessions();
  // How long a pooled connection may stay idle (kIdleConnTimeout unless changed).
  void SetIdleTimeout(std::chrono::steady_clock::duration d);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace t31
