#include "client/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "client/server_url.hpp"
#include "client/tls_stream.hpp"
#include "protocol/channel_ws.hpp"
#include "protocol/version.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
  co_return co_await OpenRelay(*this, std::move(ctx), std::move(network), std::move(target), RelayOptions{});
}

asio::awaitable<Result<Channel>> OpenRelay(Client& c, Ctx ctx, std::string network, std::string target,
                                           RelayOptions opt) {
  if (c.Session.UserID == 0 || c.ProxyID == 0) co_return fail("login and select proxy first");
  const std::string uid = std::to_string(c.Session.UserID);

  auto hs = Handshake(true, Pattern::IK, c.Key, c.ServerKey, "tunnel/" + uid);
  if (!hs) co_return fail(hs.error());
  RelayRequest rr;
  rr.ClientVersion = std::string(Version);
  rr.Token = c.Session.Token;
  rr.ProxyID = c.ProxyID;
  rr.Network = std::move(network);
  rr.Target = std::move(target);
  std::string payload = Marshal(rr);
  auto msg1 = hs->WriteMessage(bytesOf(payload));
  OPENSSL_cleanse(payload.data(), payload.size());  // holds the session token
  if (!msg1) co_return fail(msg1.error());

  auto u = ParseServerURL(c.BaseURL);
  if (!u || u->host.empty()) co_return fail("relay: bad server address");

  // Steps up to the second handshake message run under one deadline; when it passes (or ctx
  // ends) the connection is closed under them.
  auto [octx, ocancel] = WithTimeout(ctx, opt.openTimeout, co_await asio::this_coro::executor);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } endOpen{ocancel};

  auto tls = co_await DialTLS(*c.HTTP, octx, u->host, u->effectivePort());
  if (!tls) co_return fail(tls.error());
  auto ws = std::make_unique<WsRelayStream>(std::move(*tls));
  beast::get_lowest_layer(*ws).expires_never();
  auto ex = ws->get_executor();
  WsRelayStream* raw = ws.get();
  auto alive = std::make_shared<bool>(true);
  Registration closeOnEnd = octx->onCancel([ex, raw, w = std::weak_ptr<bool>(alive)] {
    asio::dispatch(ex, [raw, w] {
      if (!w.lock()) return;
      error_code ec;
      beast::get_lowest_layer(*raw).socket().close(ec);
    });
  });
  auto ioErr = [&, octx = octx](const error_code& ec) -> Error {
    if (auto e = octx->err()) return *e;
    return fromErrorCode(ec);
  };
  struct Guard {  // until the channel takes over: close the connection on every way out
    std::unique_ptr<WsRelayStream>& ws;
    Registration& reg;
    std::shared_ptr<bool>& alive;
    ~Guard() {
      reg.release();
      alive.reset();
      if (ws) {
        error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
      }
    }
  } guard{ws, closeOnEnd, alive};

  // No extra header, no subprotocol, no compression.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
  ws->read_message_max(RelayHandshakeReadLimit);
  ws->binary(true);
  if (auto [ec] = co_await ws->async_handshake(u->authority(), "/" + uid + "/data", kTuple); ec) {
    co_return fail(ioErr(ec));
  }
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(*msg1), kTuple); ec) co_return fail(ioErr(ec));
  beast::flat_buffer in;
  if (auto [ec, n] = co_await ws->async_read(in, kTuple); ec) {
    if (!octx->err() && failedOnText(*ws, ec)) co_return fail("bad handshake frame");
    co_return fail(ioErr(ec));
  }
  if (!ws->got_binary()) co_return fail("bad handshake frame");
  auto data = in.data();
  auto payload2 = hs->ReadMessage({static_cast<const std::uint8_t*>(data.data()), data.size()});
  if (!payload2) co_return fail(payload2.error());
  if (std::string_view(reinterpret_cast<const char*>(payload2->data()), payload2->size()) != RelayVersion) {
    co_return fail("protocol version mismatch");
  }
  auto ciphers = hs->Split();
  if (!ciphers) co_return fail(ciphers.error());
  if (!closeOnEnd.release() || octx->done()) co_return fail(*octx->err());

  Channel ch = NewChannel(ctx, std::move(ws), std::move(ciphers->TX), std::move(ciphers->RX), opt.channel);
  // The answer to "open" must come within confirmTimeout; otherwise the channel is closed, which
  // ends the pending read below.
  asio::steady_timer confirm(ex, opt.confirmTimeout);
  confirm.async_wait([close = ch.Closer(Error("relay: no answer to \"open\" in time", ErrDeadlineExceeded()))](error_code ec) {
    if (!ec) close();
  });
  struct StopTimer {
    asio::steady_timer& t;
    ~StopTimer() { t.cancel(); }
  } stop{confirm};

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
