#include "client/https_client.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/context_asio.hpp"
#include "client/server_url.hpp"
#include "client/tls_sessions.hpp"
#include "client/tls_stream.hpp"
#include "platform/trust_store.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The earlier of the context's deadline and `limit` from now.
Clock::time_point deadlineWithin(const Ctx& ctx, std::optional<Clock::duration> limit) {
  auto dl = Clock::time_point::max();
  if (auto d = ctx->deadline()) dl = *d;
  if (limit) dl = std::min(dl, Clock::now() + *limit);
  return dl;
}

void expireAt(beast::tcp_stream& s, Clock::time_point dl) {
  if (dl == Clock::time_point::max()) {
    s.expires_never();
  } else {
    s.expires_at(dl);
  }
}

// The error of a failed I/O step: the context's reason when it has ended, a deadline error for a
// stream time-out, the system error otherwise.
Error ioError(const Ctx& ctx, const error_code& ec, std::string_view timeoutText = {}) {
  if (auto e = ctx->err()) return *e;
  if (ec == beast::error::timeout) {
    if (!timeoutText.empty()) return Error(std::string(timeoutText), ErrDeadlineExceeded());
    return Error(ErrDeadlineExceeded().text(), ErrDeadlineExceeded());
  }
  return fromErrorCode(ec);
}

// Sets what the server's certificate must name: its IP address, or its host name (also sent as
// the server name).
Status expectHost(SSL* ssl, const std::string& host) {
  error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
      return fail("tls: cannot set the IP address to verify");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return fail("tls: cannot set the server name");
    }
  }
  return {};
}

// The key exchange groups that connections from `ctx` offer, in their order, as TLS numbers
// (read from a ClientHello made into memory: OpenSSL has no call that lists them). Empty when
// that fails.
std::vector<std::uint16_t> offeredGroups(SSL_CTX* ctx) {
  std::vector<std::uint16_t> out;
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* wire = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || wire == nullptr) {
    BIO_free(in);
    BIO_free(wire);
    SSL_free(ssl);
    return out;
  }
  SSL_set_bio(ssl, in, wire);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // writes the ClientHello, then wants the answer
  ERR_clear_error();
  char* data = nullptr;
  const long len = BIO_get_mem_data(wire, &data);
  std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(data), len > 0 ? std::size_t(len) : 0);
  auto u16 = [&](std::size_t at) -> std::size_t { return at + 2 <= m.size() ? (std::size_t(m[at]) << 8) | m[at + 1] : 0; };
  // Record header, handshake header, version, random; then session id, cipher suites,
  // compression methods and the extensions.
  std::size_t p = 5 + 4 + 2 + 32;
  if (m.size() > p && m[0] == 22 && m[5] == 1) {
    p += 1 + m[p];
    p += 2 + u16(p);
    if (p < m.size()) {
      p += 1 + m[p];
      const std::size_t end = std::min(m.size(), p + 2 + u16(p));
      for (p += 2; p + 4 <= end;) {
        const std::size_t type = u16(p), n = u16(p + 2), at = p + 4;
        if (at + n > end) break;
        if (type == 10 && n >= 2) {  // supported_groups
          for (std::size_t i = at + 2; i + 2 <= at + 2 + std::min(u16(at), n - 2); i += 2) {
            out.push_back(static_cast<std::uint16_t>(u16(i)));
          }
        }
        p = at + n;
      }
    }
  }
  SSL_free(ssl);
  return out;
}

// Orders the groups that the system's settings allow so that the cheapest key exchange comes
// first: OpenSSL sends its key share for the first one, and an elliptic curve such as P-384
// costs several times the CPU of X25519 on both ends of every connection (resumed ones too).
// The set stays the system's; a list with a group we do not know is left as it is.
void preferCheapKeyShares(SSL_CTX* ctx) {
  struct Group {
    std::uint16_t id;
    const char* name;
  };
  static constexpr Group kCheapestFirst[] = {
      {29, "X25519"},     {23, "P-256"},      {30, "X448"},       {24, "P-384"},      {25, "P-521"},
      {256, "ffdhe2048"}, {257, "ffdhe3072"}, {258, "ffdhe4096"}, {259, "ffdhe6144"}, {260, "ffdhe8192"},
  };
  auto rank = [](std::uint16_t id) -> std::size_t {
    for (std::size_t i = 0; i < std::size(kCheapestFirst); ++i) {
      if (kCheapestFirst[i].id == id) return i;
    }
    return std::size(kCheapestFirst);
  };
  std::vector<std::uint16_t> groups = offeredGroups(ctx);
  if (groups.empty()) return;
  for (std::uint16_t g : groups) {
    if (rank(g) == std::size(kCheapestFirst)) return;
  }
  std::vector<std::uint16_t> ordered = groups;
  std::stable_sort(ordered.begin(), ordered.end(), [&](std::uint16_t a, std::uint16_t b) { return rank(a) < rank(b); });
  if (ordered == groups) return;
  std::string list;
  for (std::uint16_t g : ordered) {
    if (!list.empty()) list += ':';
    list += kCheapestFirst[rank(g)].name;
  }
  (void)SSL_CTX_set1_groups_list(ctx, list.c_str());  // on failure the system's order stays
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Conn {
  explicit Conn(TlsStream s) : stream(std::move(s)) {}
  TlsStream stream;
  beast::flat_buffer buffer;  // bytes read past the previous reply stay here
  Clock::time_point idleSince;
};

// A pooled connection is reusable while the peer has neither closed it nor sent anything.
bool stillOpen(Conn& c) {
  auto& sock = beast::get_lowest_layer(c.stream).socket();
  if (!sock.is_open() || c.buffer.size() != 0) return false;
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  char b;
  sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  sock.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

void closeConn(Conn& c) {
  error_code ec;
  beast::get_lowest_layer(c.stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(c.stream).socket().close(ec);
}

}  // namespace

struct HttpsClient::Impl : std::enable_shared_from_this<HttpsClient::Impl> {
  explicit Impl(asio::any_io_executor e) : ex(std::move(e)), tls(asio::ssl::context::tls_client), sweeper(ex) {}

  asio::any_io_executor ex;
  asio::ssl::context tls;
  Status tlsReady;
  std::shared_ptr<TlsSessions> sessions;  // null when the context cannot keep any

  mutable std::mutex mu;  // guards everything below
  DialFunc dial;
  std::uint64_t dialGeneration = 0;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  asio::steady_timer sweeper;
  Clock::duration idleTimeout = kIdleConnTimeout;
  bool sweeping = false;
  bool closed = false;

  std::unique_ptr<Conn> take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> stale;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      while (it != idle.end() && !it->second.empty() && !found) {
        auto c = std::move(it->second.back());
        it->second.pop_back();
        if (stillOpen(*c)) {
          found = std::move(c);
        } else {
          stale.push_back(std::move(c));
        }
      }
      if (it != idle.end() && it->second.empty()) idle.erase(it);
    }
    for (auto& c : stale) closeConn(*c);
    return found;
  }

  void release(const std::string& key, std::unique_ptr<Conn> c) {
    bool startSweeper = false;
    {
      std::lock_guard lock(mu);
      auto& q = idle[key];
      if (!closed && q.size() < kMaxIdlePerHost) {
        c->idleSince = Clock::now();
        q.push_back(std::move(c));
        startSweeper = !sweeping;
        sweeping = true;
      } else if (q.empty()) {
        idle.erase(key);
      }
    }
    if (c) closeConn(*c);
    // Spawned outside the lock: the sweeper may start running at once and takes the lock.
    if (startSweeper) asio::co_spawn(ex, sweep(shared_from_this()), asio::detached);
  }

  // Closes connections that have been idle for idleTimeout; runs while any are pooled.
  static asio::awaitable<void> sweep(std::shared_ptr<Impl> self) {
    for (;;) {
      std::vector<std::unique_ptr<Conn>> expired;
      std::optional<Clock::time_point> next;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) {
          self->sweeping = false;
          co_return;
        }
        auto now = Clock::now();
        for (auto it = self->idle.begin(); it != self->idle.end();) {
          auto& q = it->second;
          for (auto c = q.begin(); c != q.end();) {
            const auto due = (*c)->idleSince + self->idleTimeout;
            if (due <= now) {
              expired.push_back(std::move(*c));
              c = q.erase(c);
            } else {
              if (!next || due < *next) next = due;
              ++c;
            }
          }
          it = q.empty() ? self->idle.erase(it) : std::next(it);
        }
        if (!next) {
          self->sweeping = false;
        } else {
          self->sweeper.expires_at(*next);
        }
      }
      for (auto& c : expired) closeConn(*c);
      if (!next) co_return;
      co_await self->sweeper.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The socket under either kind of TLS connection, through the dial function in use.
  asio::awaitable<Result<asio::ip::tcp::socket>> dialSocket(Ctx ctx, std::string host, std::string port) {
    if (!tlsReady) co_return fail(tlsReady.error());
    DialFunc d;
    {
      std::lock_guard lock(mu);
      d = dial;
    }
    if (!d) d = DefaultDial;
    co_return co_await d(std::move(ctx), std::move(host), std::move(port));
  }

  // Offers a session kept for host:port and keeps the ones the server issues on `ssl`.
  Status resumeFor(SSL* ssl, const std::string& host, const std::string& port) {
    if (!sessions) return {};
    return sessions->Use(ssl, host, port);
  }

  // Dials and completes the TLS handshake.
  asio::awaitable<Result<std::unique_ptr<Conn>>> connect(Ctx ctx, std::string host, std::string port) {
    auto sock = co_await dialSocket(ctx, host, port);
    if (!sock) co_return fail(sock.error());
    auto c = std::make_unique<Conn>(TlsStream(beast::tcp_stream(std::move(*sock)), tls));

    SSL* ssl = c->stream.native_handle();
    if (auto st = expectHost(ssl, host); !st) co_return fail(st.error());
    if (auto st = resumeFor(ssl, host, port); !st) co_return fail(st.error());

    CancelGuard guard(ctx, ex);
    expireAt(beast::get_lowest_layer(c->stream), deadlineWithin(ctx, kTLSHandshakeTimeout));
    auto [ec] = co_await c->stream.async_handshake(
        asio::ssl::stream_base::client,
        asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) {
      closeConn(*c);
      if (ec.category() == asio::error::get_ssl_category()) {
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) {
          co_return fail(Error::fromCode(
              ec, "tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(vr))));
        }
      }
      co_return fail(ioError(ctx, ec, "TLS handshake timeout"));
    }
    co_return c;
  }

  // The same as connect, for a TlsSocket.
  asio::awaitable<Result<TlsSocket>> connectLean(Ctx ctx, std::string host, std::string port) {
    auto sock = co_await dialSocket(ctx, host, port);
    if (!sock) co_return fail(sock.error());
    auto made = TlsSocket::Client(beast::tcp_stream(std::move(*sock)), tls.native_handle());
    if (!made) co_return fail(made.error());
    TlsSocket t = std::move(*made);
    SSL* ssl = t.native_handle();
    if (auto st = expectHost(ssl, host); !st) co_return fail(st.error());
    if (auto st = resumeFor(ssl, host, port); !st) co_return fail(st.error());

    // The handshake ends when ctx ends or its time is up: the socket is closed under it.
    auto [hctx, hcancel] = WithTimeout(ctx, kTLSHandshakeTimeout, ex);
    auto& raw = t.next_layer().socket();
    auto alive = std::make_shared<bool>(true);
    Registration closeOnEnd = hctx->onCancel([exec = ex, s = &raw, w = std::weak_ptr<bool>(alive)] {
      asio::dispatch(exec, [s, w] {
        if (!w.lock()) return;
        error_code ec;
        s->close(ec);
      });
    });
    error_code ec = co_await t.Handshake();
    closeOnEnd.release();
    alive.reset();
    const bool timedOut = hctx->done();
    hcancel();
    if (!ec && timedOut) ec = asio::error::operation_aborted;  // closed just as it finished
    if (ec) {
      error_code ignored;
      raw.close(ignored);
      if (ec.category() == asio::error::get_ssl_category()) {
        long vr = SSL_get_verify_result(ssl);
        if (vr != X509_V_OK) {
          co_return fail(Error::fromCode(
              ec, "tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(vr))));
        }
      }
      if (auto e = ctx->err()) co_return fail(*e);
      if (timedOut) co_return fail(Error("TLS handshake timeout", ErrDeadlineExceeded()));
      co_return fail(fromErrorCode(ec));
    }
    co_return t;
  }

  asio::awaitable<Result<HttpResponse>> post(Ctx ctx, ServerURL u, std::string contentType, std::string body,
                                             std::size_t maxBody) {
    const std::string key = u.host + ":" + u.effectivePort();
    auto c = take(key);
    if (!c) {
      auto made = co_await connect(ctx, u.host, u.effectivePort());
      if (!made) co_return fail(made.error());
      c = std::move(*made);
    }
    auto& lowest = beast::get_lowest_layer(c->stream);
    expireAt(lowest, deadlineWithin(ctx, std::nullopt));
    CancelGuard guard(ctx, ex);
    auto token = asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable));

    http::request<http::string_body> req{http::verb::post, u.path.empty() ? "/" : u.path, 11};
    req.set(http::field::host, u.authority());
    req.set(http::field::content_type, contentType);
    req.body() = std::move(body);
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(c->stream, req, token); ec) {
      closeConn(*c);
      co_return fail(ioError(ctx, ec));
    }

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the reply is cut at maxBody below
    if (auto [ec, n] = co_await http::async_read_header(c->stream, c->buffer, parser, token); ec) {
      closeConn(*c);
      co_return fail(ioError(ctx, ec));
    }
    HttpResponse resp;
    resp.status = static_cast<int>(parser.get().result_int());
    if (isRedirect(resp.status) && parser.get().count(http::field::location) != 0) {
      closeConn(*c);
      co_return fail("redirects are forbidden");
    }
    if (resp.status != 200) {
      closeConn(*c);  // the body stays unread, so the connection cannot carry another request
      co_return resp;
    }

    resp.body.resize(maxBody);
    std::size_t got = 0;
    while (!parser.is_done() && got < maxBody) {
      auto& b = parser.get().body();
      b.data = resp.body.data() + got;
      b.size = maxBody - got;
      b.more = true;
      auto [ec, n] = co_await http::async_read(c->stream, c->buffer, parser, token);
      got = maxBody - parser.get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        closeConn(*c);
        co_return fail(ioError(ctx, ec));
      }
    }
    resp.body.resize(got);
    if (parser.is_done() && parser.keep_alive()) {
      release(key, std::move(c));
    } else {
      closeConn(*c);
    }
    co_return resp;
  }
};

asio::awaitable<Result<tcp::socket>> DefaultDial(Ctx ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto [dctx, cancel] = WithTimeout(ctx, kDialTimeout, ex);
  CancelGuard guard(dctx, ex);
  auto token = asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable));
  const std::string where = "dial tcp " + host + ":" + port + ": ";

  // Both steps also stop at the dial deadline on their own, whatever the context does.
  auto dl = deadlineWithin(dctx, kDialTimeout);
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, dl);
  timer.async_wait([&resolver](error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, results] = co_await resolver.async_resolve(host, port, token);
  timer.cancel();
  if (rec) {
    cancel();
    if (rec == asio::error::operation_aborted && !ctx->err()) co_return fail(wrap(where, ErrTimeout()));
    co_return fail(wrap(where, ioError(ctx, rec)));
  }

  beast::tcp_stream stream(ex);
  stream.expires_at(dl);
  auto [cec, ep] = co_await stream.async_connect(results, token);
  cancel();
  if (cec) co_return fail(DialError(ctx, where, cec));
  tcp::socket sock = stream.release_socket();
  SetDialedOptions(sock);
  co_return std::move(sock);
}

Error DialError(const Ctx& ctx, std::string_view where, const error_code& ec) {
  if (auto e = ctx->err()) return wrap(where, *e);
  if (ec == beast::error::timeout) return wrap(where, ErrTimeout());
  return wrap(where, fromErrorCode(ec));
}

void SetDialedOptions(tcp::socket& sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  const int secs = static_cast<int>(kTCPKeepAlive.count());
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
#endif
}

HttpsClient::HttpsClient(asio::any_io_executor ex, DialFunc dial) : impl_(std::make_shared<Impl>(std::move(ex))) {
  impl_->dial = std::move(dial);
  SSL_CTX* sc = impl_->tls.native_handle();
  if (Status trust = useSystemTrust(sc); !trust) {
    impl_->tlsReady = fail(wrap("tls: ", trust.error()));
    return;
  }
  error_code ec;
  impl_->tls.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    impl_->tlsReady = fail(wrap("tls: ", fromErrorCode(ec)));
    return;
  }
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION) != 1 || SSL_CTX_set_alpn_protos(sc, kALPN, sizeof kALPN) != 0) {
    impl_->tlsReady = fail("tls: cannot configure the client context");
  }
  SSL_CTX_set_options(sc, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  preferCheapKeyShares(sc);
  // Without a cache every connection makes a full handshake, which works as well.
  if (auto cache = TlsSessions::Attach(sc)) impl_->sessions = std::move(*cache);
}

HttpsClient::~HttpsClient() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    for (auto& [k, q] : impl_->idle) {
      for (auto& c : q) conns.push_back(std::move(c));
    }
    impl_->idle.clear();
  }
  impl_->sweeper.cancel();
  for (auto& c : conns) closeConn(*c);
}

void HttpsClient::SetDial(DialFunc dial) {
  std::lock_guard lock(impl_->mu);
  impl_->dial = std::move(dial);
  ++impl_->dialGeneration;
}

std::uint64_t HttpsClient::DialGeneration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dialGeneration;
}

DialFunc HttpsClient::Dial() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dial ? impl_->dial : DialFunc(DefaultDial);
}

asio::awaitable<Result<HttpResponse>> HttpsClient::Post(Ctx ctx, std::string url, std::string contentType,
                                                        std::string body, std::size_t maxBody) {
  const std::string prefix = "Post \"" + url + "\": ";
  auto u = ParseServerURL(url);
  if (!u || u->scheme != "https" || u->host.empty()) co_return fail(prefix + "unsupported URL");
  if (auto e = ctx->err()) co_return fail(wrap(prefix, *e));
  auto self = impl_;  // the client may go away while the call runs
  auto r = co_await self->post(ctx, std::move(*u), std::move(contentType), std::move(body), maxBody);
  if (!r) co_return fail(wrap(prefix, r.error()));
  co_return r;
}

std::size_t HttpsClient::IdleConnections(std::string_view host, std::string_view port) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (auto& [k, q] : impl_->idle) {
    if (host.empty() || k == std::string(host) + ":" + std::string(port)) n += q.size();
  }
  return n;
}

void HttpsClient::SetIdleTimeout(Clock::duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->idleTimeout = d;
}

std::size_t HttpsClient::ResumableSessions(std::string_view host, std::string_view port) const {
  return impl_->sessions ? impl_->sessions->Count(host, port) : 0;
}

void HttpsClient::ForgetSessions() {
  if (impl_->sessions) impl_->sessions->Clear();
}

void HttpsClient::CloseIdleConnections() {
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [k, q] : impl_->idle) {
      for (auto& c : q) conns.push_back(std::move(c));
    }
    impl_->idle.clear();
  }
  for (auto& c : conns) closeConn(*c);
}

asio::awaitable<Result<TlsSocket>> DialTLS(HttpsClient& client, Ctx ctx, std::string host, std::string port) {
  auto self = client.impl().shared_from_this();
  co_return co_await self->connectLean(std::move(ctx), std::move(host), std::move(port));
}

}  // namespace t31
