#include "client/relay.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/ssl.h>

#include "base/async_asio.hpp"
#include "base/cleanse.hpp"
#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "client/client.hpp"
#include "client/relay_transport.hpp"
#include "client/spares.hpp"
#include "protocol/channel_websocket.hpp"
#include "protocol/version.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether a failed read of the second handshake message failed on a text message. The WebSocket
// layer checks a text message's UTF-8 (Noise output seldom is) and fails the connection, which
// this side then closes (its close_notify marks that); or the connection ends while the text
// message is still arriving (a text frame's header was read, its message is not done). A close
// frame from the peer carries its own code.
bool failedOnText(WsRelayStream& ws, const error_code& ec) {
  if (ec == websocket::error::bad_frame_payload) return true;
  if (!ws.got_text() || ws.reason().code != websocket::close_code::none) return false;
  if (!ws.is_message_done()) return true;
  SSL* ssl = ws.next_layer().native_handle();
  return ssl != nullptr && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0;
}

}  // namespace

std::string RelayURL(std::string_view base, std::int64_t userID) {
  std::string_view rest = base;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return "wss://" + std::string(rest) + "/" + std::to_string(userID) + "/data";
}

asio::awaitable<Result<Channel>> Client::Relay(Ctx ctx, std::string network, std::string target) {
  co_return co_await Relay(std::move(ctx), std::move(network), std::move(target), RelayOptions{});
}

namespace {

// Message 1 of a relay's handshake, made for one connection: a fresh ephemeral key each time.
struct Hello {
  HandshakeState hs;
  std::vector<std::uint8_t> msg1;
};

// What a relay's request carries of the signed-in client.
struct Credentials {
  const KeyPair& key;
  const Key& serverKey;
  const std::string& token;
  std::int64_t proxyID;
};

Result<Hello> hello(const Credentials& c, const std::string& uid, const std::string& network, const std::string& target) {
  auto hs = Handshake(true, Pattern::IK, c.key, c.serverKey, "tunnel/" + uid);
  if (!hs) return fail(hs.error());
  RelayRequest rr;
  rr.ClientVersion = std::string(Version);
  rr.Token = c.token;
  rr.ProxyID = c.proxyID;
  rr.Network = network;
  rr.Target = target;
  std::string payload = Marshal(rr);
  auto msg1 = hs->WriteMessage(bytesOf(payload));
  Cleanse(payload);  // holds the session token
  if (!msg1) return fail(msg1.error());
  return Hello{std::move(*hs), std::move(*msg1)};
}

// How the exchange of messages 1 and 2 ended. `transport`: the connection failed before message 2
// arrived (closed, reset), so another connection may still serve the relay.
struct Exchanged {
  Result<TransportCiphers> ciphers = fail("relay: no second handshake message");
  bool transport = false;
};

// Sends message 1 on `ws` and reads message 2, under octx (the connection is closed when it ends).
asio::awaitable<Exchanged> exchange(WsRelayStream& ws, Hello& h, const Ctx& octx) {
  Exchanged out;
  auto ex = ws.get_executor();
  WsRelayStream* raw = &ws;
  auto alive = std::make_shared<bool>(true);
  Registration closeOnEnd = octx->onCancel([ex, raw, w = std::weak_ptr<bool>(alive)] {
    asio::dispatch(ex, [raw, w] {
      if (!w.lock()) return;
      error_code ec;
      beast::get_lowest_layer(*raw).socket().close(ec);
    });
  });
  auto release = onExit([&] {
    closeOnEnd.release();
    alive.reset();
  });
  auto failed = [&](Error e) {
    out.ciphers = fail(std::move(e));
    return std::move(out);
  };
  auto ioFailed = [&](const error_code& ec) {
    if (auto e = octx->err()) return failed(*e);
    out.transport = true;
    return failed(fromErrorCode(ec));
  };

  if (auto [ec, n] = co_await ws.async_write(asio::buffer(h.msg1), kTuple); ec) co_return ioFailed(ec);
  beast::flat_buffer in;
  if (auto [ec, n] = co_await ws.async_read(in, kTuple); ec) {
    if (!octx->err() && failedOnText(ws, ec)) co_return failed(Error("bad handshake frame"));
    co_return ioFailed(ec);
  }
  if (!ws.got_binary()) co_return failed(Error("bad handshake frame"));
  auto data = in.data();
  auto payload2 = h.hs.ReadMessage({static_cast<const std::uint8_t*>(data.data()), data.size()});
  if (!payload2) co_return failed(payload2.error());
  if (std::string_view(reinterpret_cast<const char*>(payload2->data()), payload2->size()) != RelayVersion) {
    co_return failed(Error("protocol version mismatch"));
  }
  auto ciphers = h.hs.Split();
  if (!ciphers) co_return failed(ciphers.error());
  if (!closeOnEnd.release() || octx->done()) co_return failed(*octx->err());
  out.ciphers = std::move(*ciphers);
  co_return out;
}

}  // namespace

asio::awaitable<Result<Channel>> Client::Relay(Ctx ctx, std::string network, std::string target, RelayOptions opt) {
  if (session_.UserID == 0 || proxyID_ == 0) co_return fail("login and select proxy first");
  const std::string uid = std::to_string(session_.UserID);
  const Credentials creds{key_, serverKey_, session_.Token, proxyID_};
  auto h = hello(creds, uid, network, target);
  if (!h) co_return fail(h.error());
  auto at = RelayAddressOf(*this);
  if (!at) co_return fail(at.error());

  // Steps up to the second handshake message run under one deadline; when it passes (or ctx
  // ends) the connection is closed under them.
  auto [octx, ocancel] = WithTimeout(ctx, opt.openTimeout, co_await asio::this_coro::executor);
  auto endOpen = onExit([f = ocancel] { f(); });

  // A spare transport when one is ready; otherwise, or when the spare turns out to have been
  // closed before message 2 came back, a fresh one (once), within the same deadline.
  std::unique_ptr<WsRelayStream> ws;
  if (!ctx->done()) ws = co_await spares_->Take(*at);
  const bool spare = ws != nullptr;
  auto guard = onExit([&ws] {  // until the channel takes over: close the connection on every way out
    if (ws) {
      error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  });
  if (!ws) {
    auto fresh = co_await DialRelayTransport(dialer_, octx, *at);
    spares_->Refill();
    if (!fresh) co_return fail(fresh.error());
    ws = std::move(*fresh);
  }
  Exchanged done = co_await t31::exchange(*ws, *h, octx);  // this file's, not Client::exchange
  if (!done.ciphers && spare && done.transport) {
    spares_->CountFallback();
    CloseRelayTransport(*ws);
    ws.reset();
    h = hello(creds, uid, network, target);
    if (!h) co_return fail(h.error());
    auto fresh = co_await DialRelayTransport(dialer_, octx, *at);
    if (!fresh) co_return fail(fresh.error());
    ws = std::move(*fresh);
    done = co_await t31::exchange(*ws, *h, octx);
  }
  if (!done.ciphers) co_return fail(done.ciphers.error());

  auto ex = ws->get_executor();
  Channel ch = NewChannel(ctx, std::move(ws), std::move(done.ciphers->TX), std::move(done.ciphers->RX), opt.channel);
  // The answer to "open" must come within confirmTimeout; otherwise the channel is closed, which
  // ends the pending read below.
  asio::steady_timer confirm(ex, opt.confirmTimeout);
  confirm.async_wait([close = ch.Closer(Error("relay: no answer to \"open\" in time", ErrDeadlineExceeded()))](error_code ec) {
    if (!ec) close();
  });
  auto stop = onExit([&confirm] { confirm.cancel(); });

  if (auto st = co_await ch.Write(std::string_view("open")); !st) {
    (void)ch.Close();
    co_return fail(st.error());
  }
  auto reply = co_await ch.Read();
  if (!reply) {
    (void)ch.Close();
    co_return fail(reply.error());
  }
  if (auto st = ConfirmRelay(*reply); !st) {
    (void)ch.Close();
    co_return fail(st.error());
  }
  co_return ch;
}

Status ConfirmRelay(std::span<const std::uint8_t> reply) {
  std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  if (text != "ready") return fail("连接失败: " + std::string(text));
  return {};
}

}  // namespace t31
