/*
 * Runs an HTTPS listener as coroutines on one executor. Listen() loads the certificate, sets the
 * TLS options and binds the port; routes and upgrade handlers are then registered, and Start()
 * spawns the accept loop, which spawns a session per connection. A session does the TLS handshake,
 * then answers requests one after another until an error, a reply that ends keep-alive or an
 * upgrade that hands its stream away. They share State through shared_ptr, so sessions can outlive
 * the HttpsServer object. Routes and upgrades are read without a lock, so register them before
 * Start().
 */
#include "service/https_server.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>

#include "service/log.hpp"

namespace t31::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::State : std::enable_shared_from_this<HttpsServer::State> {
  explicit State(asio::any_io_executor e) : ex(e), tls(asio::ssl::context::tls_server), acceptor(e) {}
  asio::any_io_executor ex;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  struct Route {
    std::string method, path;
    RouteHandler h;
  };
  std::vector<Route> routes;
  std::vector<std::pair<std::function<bool(std::string_view)>, UpgradeHandler>> upgrades;
  // A plain bool without a lock: Stop() must not run on another thread at the same time as the
  // accept loop.
  bool stopped = false;
  std::atomic<std::uint64_t> fullHandshakes{0}, resumedHandshakes{0};

  // Stop() closes the acceptor, which ends a pending accept with operation_aborted, so the loop
  // leaves without waiting for one more client.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self) {
    while (!self->stopped) {
      auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->stopped || ec == asio::error::operation_aborted) co_return;
        continue;  // e.g. too many open files: keep serving the connections we have
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // small replies must not wait for an ACK
      asio::co_spawn(self->ex, session(self, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<State> self, tcp::socket sock) {
    auto tls = std::make_unique<ServerTls>(beast::tcp_stream(std::move(sock)), self->tls);
    auto& lowest = beast::get_lowest_layer(*tls);
    lowest.expires_after(kServerHandshakeTimeout);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    (SSL_session_reused(tls->native_handle()) == 1 ? self->resumedHandshakes : self->fullHandshakes)++;

    // Lives outside the loop because a read may take in the start of the next request, which the
    // next round must see.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser takes one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(8192);
      lowest.expires_after(kServerIdleTimeout);
      auto [rec, n] = co_await http::async_read(*tls, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // The rest of the body is still unread, so the start of a next request cannot be found:
      // answer 413 and close.
      if (rec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::connection, "close");
        res.body() = "request body too large\n";
        res.prepare_payload();
        co_await http::async_write(*tls, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (rec) break;
      HttpRequest req = parser.release();

      if (beast::websocket::is_upgrade(req)) {
        for (auto& [match, handler] : self->upgrades) {
          if (match(std::string_view(req.target().data(), req.target().size()))) {
            // The session's deadline must not cut the upgraded stream; from here on the handler
            // sets its own.
            lowest.expires_never();
            co_await handler(std::move(tls), std::move(req), std::move(buffer));
            // tls has been moved from, so the shutdown below must not be reached.
            co_return;
          }
        }
      }

      HttpReply reply{404, "not found\n", {}};
      std::string_view target(req.target().data(), req.target().size());
      std::string_view method(req.method_string().data(), req.method_string().size());
      bool pathKnown = false;
      for (auto& r : self->routes) {
        // The target is compared whole, so /x?a=1 does not match a route for /x.
        if (r.path != target) continue;
        pathKnown = true;
        if (r.method == method) {
          reply = co_await r.h(req);
          break;
        }
        // Not final: the loop goes on, since a later route may have the same path. With POST /x
        // and GET /x registered in that order, a GET gets 405 here and then the GET handler's
        // reply.
        reply = {405, "method not allowed\n", {}};
      }
      (void)pathKnown;

      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it comes after the body is in place.
      res.prepare_payload();
      lowest.expires_after(kServerIdleTimeout);
      auto [wec, wn] = co_await http::async_write(*tls, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    // The peer may never answer the TLS close, so wait for it two seconds at most.
    lowest.expires_after(std::chrono::seconds(2));
    co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
};

Result<std::unique_ptr<HttpsServer>> HttpsServer::Listen(asio::any_io_executor ex, const tcp::endpoint& at,
                                                         const std::string& certChainFile, const std::string& keyFile) {
  auto s = std::make_shared<State>(ex);
  boost::system::error_code ec;
  s->tls.use_certificate_chain_file(certChainFile, ec);
  if (!ec) s->tls.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return fail(wrap("tls: ", fromErrorCode(ec)));
  SSL_CTX_set_min_proto_version(s->tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX* sc = s->tls.native_handle();
  SSL_CTX_set_options(sc, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Resumption: stateless tickets (their keys are the context's own, made at start and never
  // written anywhere), so every relay connection after the first skips the certificate and the
  // handshake signature. A ticket is meant for one use: a resumed handshake issues a new one.
  SSL_CTX_clear_options(sc, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(sc, SSL_SESS_CACHE_SERVER);
  if (SSL_CTX_set_num_tickets(sc, 2) != 1) return fail("tls: cannot issue session tickets");

  s->acceptor.open(at.protocol(), ec);
  // Lets a restart bind the port while old connections are still in TIME_WAIT; it has to be set
  // before bind.
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(at, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(wrap("listen " + at.address().to_string() + ":" + std::to_string(at.port()) + ": ", fromErrorCode(ec)));
  return std::unique_ptr<HttpsServer>(new HttpsServer(s));
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Route(std::string method, std::string path, RouteHandler h) {
  s_->routes.push_back({std::move(method), std::move(path), std::move(h)});
}

void HttpsServer::OnUpgrade(std::function<bool(std::string_view)> match, UpgradeHandler h) {
  s_->upgrades.emplace_back(std::move(match), std::move(h));
}

void HttpsServer::Start() { asio::co_spawn(s_->ex, State::acceptLoop(s_), asio::detached); }

void HttpsServer::Stop() {
  if (s_->stopped) return;
  s_->stopped = true;
  boost::system::error_code ec;
  s_->acceptor.close(ec);
}

// Gives the port really bound when port 0 was asked for, and a default endpoint once Stop() has
// closed the acceptor.
tcp::endpoint HttpsServer::Endpoint() const {
  boost::system::error_code ec;
  return s_->acceptor.local_endpoint(ec);
}

HandshakeCounts HttpsServer::Handshakes() const { return {s_->fullHandshakes.load(), s_->resumedHandshakes.load()}; }

}  // namespace t31::service
