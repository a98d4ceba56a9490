/*
 * Tests an exit by using it: checkHTTPS runs a verified TLS handshake and an HTTP GET over a TCP
 * relay, and checkDNS sends one query over a UDP relay and checks the header of the answer. TLS
 * needs a byte stream rather than a Channel, so a local pipe stands between them, pumped by two
 * detached copy tasks that share ownership of the channel. CheckExit goes on to DNS only when
 * HTTPS has passed, and on failure asks for the account's reason through exitFailure.
 */
#include "client/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/async_asio.hpp"
#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "client/check_reply.hpp"
#include "client/client.hpp"
#include "client/pipe.hpp"
#include "platform/trust_store.hpp"

namespace t31 {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the HTTPS check shares with its two copy tasks; they may outlive the check by a little.
struct Relayed {
  // The stream is built from the member ch, as the parameter c is already moved from; ch must
  // therefore stay declared before stream.
  explicit Relayed(Channel c, PipeEnd r) : ch(std::move(c)), stream(ch), relayEnd(std::move(r)) {}
  Channel ch;
  Stream stream;
  PipeEnd relayEnd;
};

// Relay end -> stream; the end record when the copy ends for any reason.
asio::awaitable<void> copyUp(std::shared_ptr<Relayed> r) {
  std::vector<std::uint8_t> buf(MaxStreamChunk);
  for (;;) {
    auto [ec, n] = co_await r->relayEnd.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (!co_await r->stream.Write(std::span<const std::uint8_t>(buf.data(), n))) break;
  }
  (void)co_await r->stream.CloseWrite();
}

// Stream -> relay end; then the relay end is closed.
asio::awaitable<void> copyDown(std::shared_ptr<Relayed> r) {
  std::vector<std::uint8_t> buf(MaxStreamChunk);
  for (;;) {
    auto n = co_await r->stream.Read(buf);
    if (!n) break;
    auto [ec, w] = co_await asio::async_write(r->relayEnd, asio::buffer(buf.data(), *n), kTuple);
    if (ec) break;
  }
  error_code ig;
  // copyUp reads from this same pipe end, so the close also ends its loop, and TLS on the local
  // end sees the end of the data.
  r->relayEnd.close(ig);
}

// A rejected certificate reaches the caller as a general SSL error; the actual reason, such as an
// expired certificate, is kept only in the SSL object. Errors of other categories, or with a
// verify result of X509_V_OK, keep their own text.
Error tlsError(const error_code& ec, SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      return Error::fromCode(ec, "tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(vr)));
    }
  }
  return wrap("tls: ", fromErrorCode(ec));
}

}  // namespace

std::vector<std::uint8_t> DNSQuery(std::uint16_t id) {
  // The 12-byte header, big-endian: the ID (0x1234 gives 0x12, 0x34), flags with only recursion
  // desired set, one question, and zero for the other three counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::string_view name = DNSCheckName;
  // Each label is written as a length byte and its text: 3 www, 7 example, 3 com, which is 4 + 8 +
  // 4 = 16 bytes. The zero byte after the loop ends the name, and 12 + 17 + 4 bytes make the 33.
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  q.push_back(0);
  for (std::uint8_t b : {0, 1, 0, 1}) q.push_back(b);
  return q;
}

bool ValidDNSAnswer(std::span<const std::uint8_t> a, std::uint16_t id) {
  // Must come first: the tests below index up to a[7].
  if (a.size() < 12) return false;
  if (a[0] != static_cast<std::uint8_t>(id >> 8) || a[1] != static_cast<std::uint8_t>(id & 0xFF)) return false;
  if ((a[2] & 0x80) == 0) return false;
  // The response code is the low four bits, so 0x80 passes here and 0x83 (no such name) fails.
  if ((a[3] & 0x0F) != 0) return false;
  return a[6] != 0 || a[7] != 0;
}

asio::awaitable<Status> checkHTTPS(Ctx ctx, Client& c, std::string target, CheckTimings t) {
  auto [hctx, hcancel] = WithTimeout(ctx, t.https, co_await asio::this_coro::executor);
  auto endDeadline = onExit([f = hcancel] { f(); });  // runs last: declared first

  auto ch = co_await c.Relay(hctx, "tcp", std::move(target));
  if (!ch) co_return fail(ch.error());
  auto ex = ch->Executor();
  auto pipe = MakePipe(ex);
  if (!pipe) {
    (void)ch->Close();
    co_return fail(pipe.error());
  }
  // From here the channel belongs to relayed, and ch must not be used again. Shared ownership
  // keeps the channel and relay end valid for a copy task that is still finishing after this
  // coroutine has returned.
  auto relayed = std::make_shared<Relayed>(std::move(*ch), std::move(pipe->second));
  PipeEnd local = std::move(pipe->first);
  asio::co_spawn(ex, copyUp(relayed), asio::detached);
  asio::co_spawn(ex, copyDown(relayed), asio::detached);

  // The local end is closed when its 12 s pass or the check's deadline ends, which makes the
  // pending TLS or HTTP step fail; the error then says which.
  bool pipeExpired = false;
  asio::steady_timer idle(ex, t.pipeIdle);
  // A cancelled wait still calls this handler, possibly after the coroutine's frame is gone, so it
  // has to return before touching the captured references.
  idle.async_wait([&local, &pipeExpired](error_code ec) {
    if (ec) return;
    pipeExpired = true;
    error_code ig;
    local.close(ig);
  });
  auto alive = std::make_shared<bool>(true);
  // The close is dispatched to the pipe's executor and may run late. The weak pointer guards the
  // reference to local: once wayOut has reset alive, the close does nothing.
  Registration onEnd = hctx->onCancel([ex, &local, w = std::weak_ptr<bool>(alive)] {
    asio::dispatch(ex, [&local, w] {
      if (!w.lock()) return;
      error_code ig;
      local.close(ig);
    });
  });
  // Runs before endDeadline, so the hook is released before hctx is cancelled. Closing both pipe
  // ends and the channel is what lets the detached copy tasks finish.
  auto wayOut = onExit([&] {  // relay end and local end of the pipe, then the channel
    idle.cancel();
    onEnd.release();
    alive.reset();
    error_code ig;
    relayed->relayEnd.close(ig);
    local.close(ig);
    (void)relayed->ch.Close();
  });
  // Names the cause instead of its effect, since a closed pipe only shows up as a failed read or
  // write. With the default times, a relay opened after 1 s can reach the pipe limit at 13 s; one
  // opened after 5 s meets the 15 s deadline first.
  auto stepError = [&, hctx = hctx](Error e) -> Error {
    if (pipeExpired) return ErrTimeout();
    if (auto d = hctx->err()) return *d;
    return e;
  };

  asio::ssl::context tlsCtx(asio::ssl::context::tls_client);
  if (Status trust = useSystemTrust(tlsCtx.native_handle()); !trust) co_return fail(wrap("tls: ", trust.error()));
  error_code ec;
  tlsCtx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) co_return fail(wrap("tls: ", fromErrorCode(ec)));
  SSL_CTX_set_min_proto_version(tlsCtx.native_handle(), TLS1_2_VERSION);
  asio::ssl::stream<PipeEnd&> tls(local, tlsCtx);
  const std::string host(ResolverHostName);
  // Two separate settings: the first sends the name to the server, the second makes verification
  // match the certificate against it. Without the second, a trusted certificate for another host
  // would pass.
  if (SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1 || SSL_set1_host(tls.native_handle(), host.c_str()) != 1) {
    co_return fail("tls: cannot set the server name");
  }
  if (auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple); hec) {
    co_return fail(stepError(tlsError(hec, tls.native_handle())));
  }

  const std::string request = "GET /cdn-cgi/trace HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (auto [wec, n] = co_await asio::async_write(tls, asio::buffer(request), kTuple); wec) {
    co_return fail(stepError(fromErrorCode(wec)));
  }

  // stepError goes along so that a read cut off by the timer or the deadline is also reported by
  // its cause.
  co_return co_await ReadCheckReply(tls, stepError);
}

asio::awaitable<Status> checkDNS(Ctx ctx, Client& c, CheckTimings t) {
  auto [dctx, dcancel] = WithTimeout(ctx, t.dns, co_await asio::this_coro::executor);
  auto endDeadline = onExit([f = dcancel] { f(); });
  auto ch = co_await c.Relay(dctx, "udp", std::string(DNSTarget));
  if (!ch) co_return fail(ch.error());
  auto closeCh = onExit([&c = *ch] { (void)c.Close(); });

  std::uint8_t idBytes[2];
  if (RAND_bytes(idBytes, sizeof idBytes) != 1) co_return fail("crypto/rand: cannot read random bytes");
  const std::uint16_t id = static_cast<std::uint16_t>(idBytes[0] << 8 | idBytes[1]);
  // One query and one read: nothing is resent, so a lost datagram is waited for until dctx ends
  // the channel.
  if (auto st = co_await ch->Write(DNSQuery(id)); !st) co_return fail(st.error());
  auto answer = co_await ch->Read();
  if (!answer) co_return fail(answer.error());
  if (!ValidDNSAnswer(*answer, id)) co_return fail("未收到有效 DNS 答案");
  co_return Status{};
}

asio::awaitable<Error> exitFailure(Ctx ctx, Client& c, Error checkErr, CheckTimings t) {
  // The time limit is taken from the caller's ctx, not from the failed check's context, which may
  // already have expired.
  auto [actx, acancel] = WithTimeout(ctx, t.account, co_await asio::this_coro::executor);
  auto endDeadline = onExit([f = acancel] { f(); });
  auto a = co_await c.Account(actx);
  if (!a || a->ServiceError.empty()) co_return checkErr;
  co_return Error(a->ServiceError);
}

asio::awaitable<Status> CheckExit(Ctx ctx, Client& c, CheckTimings t) {
  if (auto st = co_await checkHTTPS(ctx, c, std::string(IPv4HTTPSTarget), t); !st) {
    co_return fail(co_await exitFailure(ctx, c, wrap("IPv4 HTTPS 检测失败：", st.error()), t));
  }
  if (auto st = co_await checkDNS(ctx, c, t); !st) {
    co_return fail(co_await exitFailure(ctx, c, wrap("UDP DNS 检测失败：", st.error()), t));
  }
  co_return Status{};
}

asio::awaitable<Status> CheckIPv6(Ctx ctx, Client& c, CheckTimings t) {
  co_return co_await checkHTTPS(std::move(ctx), c, std::string(IPv6HTTPSTarget), t);
}

}  // namespace t31
