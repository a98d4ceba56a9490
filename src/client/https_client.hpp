#pragma once
// The HTTPS client that carries API calls. Settings:
//   dial and TLS: the Dialer's (dialer.hpp), shared with the relays of the same Client
//   HTTP:  HTTP/1.1, no proxy, redirects refused ("redirects are forbidden")
//   pool:  at most 8 idle connections per host:port, each closed after 60 s idle (conn_pool.hpp)
// Beast and asio::ssl stay out of this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/dialer.hpp"

namespace t31 {

inline constexpr std::size_t kMaxIdlePerHost = 8;
inline constexpr std::chrono::seconds kIdleConnTimeout{60};

struct HttpResponse {
  int status = 0;
  std::string body;  // read only for status 200, at most the caller's limit
};

class HttpsClient {
 public:
  // Connections through a Dialer of its own with `dial` (DefaultDial when empty).
  explicit HttpsClient(boost::asio::any_io_executor ex, DialFunc dial = {});
  // Connections through `dialer`, whose dial function and TLS sessions it shares.
  HttpsClient(boost::asio::any_io_executor ex, Dialer dialer);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // POSTs `body` to the https `url`. The body of a 200 reply is read up to `maxBody` bytes and
  // the rest is never read; other replies are returned with their status and no body. Runs until
  // ctx ends (the caller sets the deadline). Errors read `Post "<url>": <cause>`.
  boost::asio::awaitable<Result<HttpResponse>> Post(Ctx ctx, std::string url, std::string contentType,
                                                    std::string body, std::size_t maxBody);

  // Idle pooled connections to host:port (all hosts when host is empty).
  std::size_t IdleConnections(std::string_view host = {}, std::string_view port = {}) const;
  // Closes every idle connection.
  void CloseIdleConnections();
  // How long a pooled connection may stay idle (kIdleConnTimeout unless changed).
  void SetIdleTimeout(std::chrono::steady_clock::duration d);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace t31
