#pragma once
// The service's HTTPS listener: TLS 1.2+ (TLS 1.3 connections get two session tickets after a
// full handshake and one after a resumed one, so that a client's next connection resumes), HTTP/1.1 with keep-alive, request bodies of at most
// 65,536 bytes. Plain requests go to routes by method and exact path; requests that ask for a
// WebSocket upgrade go, with their TLS stream, to the upgrade handler whose matcher accepts the
// path (relays plug in there).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"
#include "service/api.hpp"

namespace t31::service {

inline constexpr std::size_t kMaxRequestBody = 65536;
inline constexpr std::chrono::seconds kServerHandshakeTimeout{10};
inline constexpr std::chrono::seconds kServerIdleTimeout{120};  // longer than the client's 60 s

using ServerTls = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RouteHandler = std::function<boost::asio::awaitable<HttpReply>(const HttpRequest&)>;
// Gets the stream, the upgrade request and any bytes read past it.
using UpgradeHandler =
    std::function<boost::asio::awaitable<void>(std::unique_ptr<ServerTls>, HttpRequest, boost::beast::flat_buffer)>;

// Completed TLS handshakes since the listener started: full ones and resumed ones.
struct HandshakeCounts {
  std::uint64_t full = 0, resumed = 0;
};

class HttpsServer {
 public:
  static Result<std::unique_ptr<HttpsServer>> Listen(boost::asio::any_io_executor ex,
                                                     const boost::asio::ip::tcp::endpoint& at,
                                                     const std::string& certChainFile, const std::string& keyFile);
  ~HttpsServer();

  void Route(std::string method, std::string path, RouteHandler h);
  void OnUpgrade(std::function<bool(std::string_view target)> match, UpgradeHandler h);

  // Starts accepting on the executor.
  void Start();
  // Stops accepting; connections in progress end on their own.
  void Stop();
  boost::asio::ip::tcp::endpoint Endpoint() const;
  HandshakeCounts Handshakes() const;

  struct State;

 private:
  explicit HttpsServer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace t31::service
