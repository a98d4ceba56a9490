#include "client/dialer.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/async_asio.hpp"
#include "base/context_asio.hpp"
#include "client/deadlines.hpp"
#include "client/server_url.hpp"
#include "client/tls_sessions.hpp"
#include "client/tls_stream.hpp"
#include "platform/trust_store.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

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

// A failed handshake's error when the server's certificate failed the checks.
std::optional<Error> verifyFailure(SSL* ssl, const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  long vr = SSL_get_verify_result(ssl);
  if (vr == X509_V_OK) return std::nullopt;
  return Error::fromCode(ec, "tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(vr)));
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

}  // namespace

struct Dialer::State {
  State(asio::any_io_executor e, DialFunc d) : ex(std::move(e)), tls(asio::ssl::context::tls_client), dial(std::move(d)) {}

  asio::any_io_executor ex;
  asio::ssl::context tls;
  Status tlsReady;
  std::shared_ptr<TlsSessions> sessions;  // null when the context cannot keep any

  mutable std::mutex mu;  // guards the two below
  DialFunc dial;
  std::uint64_t dialGeneration = 0;

  // The TLS settings of every connection.
  void configure() {
    SSL_CTX* sc = tls.native_handle();
    if (Status trust = useSystemTrust(sc); !trust) {
      tlsReady = fail(wrap("tls: ", trust.error()));
      return;
    }
    error_code ec;
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) {
      tlsReady = fail(wrap("tls: ", fromErrorCode(ec)));
      return;
    }
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION) != 1 || SSL_CTX_set_alpn_protos(sc, kALPN, sizeof kALPN) != 0) {
      tlsReady = fail("tls: cannot configure the client context");
    }
    SSL_CTX_set_options(sc, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    preferCheapKeyShares(sc);
    // Without a cache every connection makes a full handshake, which works as well.
    if (auto cache = TlsSessions::Attach(sc)) sessions = std::move(*cache);
  }

  // The socket under either kind of TLS connection, through the dial function in use.
  asio::awaitable<Result<tcp::socket>> dialSocket(Ctx ctx, std::string host, std::string port) {
    if (!tlsReady) co_return fail(tlsReady.error());
    DialFunc d;
    {
      std::lock_guard lock(mu);
      d = dial;
    }
    if (!d) d = DefaultDial;
    co_return co_await d(std::move(ctx), std::move(host), std::move(port));
  }

  // What the certificate must name, and a session kept for host:port offered (the ones the
  // server issues on `ssl` are kept).
  Status prepare(SSL* ssl, const std::string& host, const std::string& port) {
    if (auto st = expectHost(ssl, host); !st) return st;
    if (!sessions) return {};
    return sessions->Use(ssl, host, port);
  }

  asio::awaitable<Result<TlsStream>> connectStream(Ctx ctx, std::string host, std::string port) {
    auto sock = co_await dialSocket(ctx, host, port);
    if (!sock) co_return fail(sock.error());
    TlsStream s(beast::tcp_stream(std::move(*sock)), tls);

    SSL* ssl = s.native_handle();
    if (auto st = prepare(ssl, host, port); !st) co_return fail(st.error());

    CancelGuard guard(ctx, ex);
    expireAt(beast::get_lowest_layer(s), deadlineWithin(ctx, kTLSHandshakeTimeout));
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                           asio::bind_cancellation_slot(guard.slot(), kTuple));
    if (ec) {
      error_code ignored;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(s).socket().close(ignored);
      if (auto e = verifyFailure(ssl, ec)) co_return fail(std::move(*e));
      co_return fail(ioError(ctx, ec, "TLS handshake timeout"));
    }
    co_return std::move(s);
  }

  asio::awaitable<Result<TlsSocket>> connectLean(Ctx ctx, std::string host, std::string port) {
    auto sock = co_await dialSocket(ctx, host, port);
    if (!sock) co_return fail(sock.error());
    auto made = TlsSocket::Client(beast::tcp_stream(std::move(*sock)), tls.native_handle());
    if (!made) co_return fail(made.error());
    TlsSocket t = std::move(*made);
    SSL* ssl = t.native_handle();
    if (auto st = prepare(ssl, host, port); !st) co_return fail(st.error());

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
      if (auto e = verifyFailure(ssl, ec)) co_return fail(std::move(*e));
      if (auto e = ctx->err()) co_return fail(*e);
      if (timedOut) co_return fail(Error("TLS handshake timeout", ErrDeadlineExceeded()));
      co_return fail(fromErrorCode(ec));
    }
    co_return t;
  }
};

Dialer::Dialer(asio::any_io_executor ex, DialFunc dial) : state_(std::make_shared<State>(std::move(ex), std::move(dial))) {
  state_->configure();
}

void Dialer::SetDial(DialFunc dial) {
  std::lock_guard lock(state_->mu);
  state_->dial = std::move(dial);
  ++state_->dialGeneration;
}

DialFunc Dialer::Dial() const {
  std::lock_guard lock(state_->mu);
  return state_->dial ? state_->dial : DialFunc(DefaultDial);
}

std::uint64_t Dialer::DialGeneration() const {
  std::lock_guard lock(state_->mu);
  return state_->dialGeneration;
}

asio::awaitable<Result<TlsSocket>> Dialer::TLS(Ctx ctx, std::string host, std::string port) const {
  auto self = state_;  // the dialer may go away while the handshake runs
  co_return co_await self->connectLean(std::move(ctx), std::move(host), std::move(port));
}

asio::awaitable<Result<TlsStream>> Dialer::TLSStream(Ctx ctx, std::string host, std::string port) const {
  auto self = state_;
  co_return co_await self->connectStream(std::move(ctx), std::move(host), std::move(port));
}

std::size_t Dialer::ResumableSessions(std::string_view host, std::string_view port) const {
  return state_->sessions ? state_->sessions->Count(host, port) : 0;
}

void Dialer::ForgetSessions() {
  if (state_->sessions) state_->sessions->Clear();
}

asio::awaitable<Result<tcp::socket>> DefaultDial(Ctx ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto [dctx, cancel] = WithTimeout(ctx, kDialTimeout, ex);
  CancelGuard guard(dctx, ex);
  auto token = asio::bind_cancellation_slot(guard.slot(), kTuple);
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

DialFunc pinnedDialer(std::vector<asio::ip::address> ips) {
  return [ips](Ctx ctx, std::string, std::string port) -> asio::awaitable<Result<tcp::socket>> {
    auto ex = co_await asio::this_coro::executor;
    unsigned long p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (perr != std::errc() || end != port.data() + port.size() || p > 65535) {
      co_return fail("dial tcp: address " + port + ": invalid port");
    }
    std::optional<Error> last;
    for (const auto& ip : ips) {
      const std::string where = "dial tcp " + ip.to_string() + ":" + port + ": ";
      if (auto e = ctx->err()) co_return fail(wrap(where, *e));
      CancelGuard guard(ctx, ex);
      beast::tcp_stream stream(ex);
      stream.expires_after(kPinnedConnectTimeout);
      auto [ec] = co_await stream.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(p)),
                                                asio::bind_cancellation_slot(guard.slot(), kTuple));
      if (ec) {
        last = DialError(ctx, where, ec);
        continue;
      }
      tcp::socket sock = stream.release_socket();
      SetDialedOptions(sock);
      co_return std::move(sock);
    }
    if (!last) co_return fail("dial tcp: no address to connect to");
    co_return fail(*last);
  };
}

asio::awaitable<Result<PinnedTransport>> transportDialer(std::string base) {
  auto u = ParseServerURL(base);
  if (!u || u->host.empty()) co_return fail("parse \"" + base + "\": invalid URL");
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(u->host, "", kTuple);
  if (ec) co_return fail(wrap("lookup " + u->host + ": ", fromErrorCode(ec)));
  PinnedTransport t;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!a.is_v4()) continue;
    if (std::find(t.ips.begin(), t.ips.end(), a) == t.ips.end()) t.ips.push_back(a);
  }
  if (t.ips.empty()) co_return fail("服务器域名没有 IPv4 地址");
  t.dial = pinnedDialer(t.ips);
  co_return t;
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

}  // namespace t31
