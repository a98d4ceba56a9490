#include "client/relay_transport.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "base/async_asio.hpp"
#include "base/scope.hpp"
#include "client/client.hpp"
#include "client/relay.hpp"
#include "client/server_url.hpp"
#include "client/tls_stream.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

Result<RelayAddress> RelayAddressOf(const Client& c) {
  auto u = ParseServerURL(c.BaseURL());
  if (!u || u->host.empty()) return fail("relay: bad server address");
  return RelayAddress{u->host, u->effectivePort(), u->authority(), "/" + std::to_string(c.Session().UserID) + "/data"};
}

asio::awaitable<Result<std::unique_ptr<WsRelayStream>>> DialRelayTransport(const Dialer& dialer, Ctx ctx, RelayAddress at) {
  auto tls = co_await dialer.TLS(ctx, at.host, at.port);
  if (!tls) co_return fail(tls.error());
  auto ws = std::make_unique<WsRelayStream>(std::move(*tls));
  beast::get_lowest_layer(*ws).expires_never();

  // The upgrade ends when ctx ends: the connection is closed under it.
  auto ex = ws->get_executor();
  WsRelayStream* raw = ws.get();
  auto alive = std::make_shared<bool>(true);
  Registration closeOnEnd = ctx->onCancel([ex, raw, w = std::weak_ptr<bool>(alive)] {
    asio::dispatch(ex, [raw, w] {
      if (!w.lock()) return;
      error_code ec;
      beast::get_lowest_layer(*raw).socket().close(ec);
    });
  });
  auto guard = onExit([&] {  // until the caller takes it: closed on every way out
    closeOnEnd.release();
    alive.reset();
    if (ws) {
      error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
  });

  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
  ws->read_message_max(RelayHandshakeReadLimit);
  ws->binary(true);
  auto [ec] = co_await ws->async_handshake(at.authority, at.path, kTuple);
  if (ec) {
    if (auto e = ctx->err()) co_return fail(*e);
    co_return fail(fromErrorCode(ec));
  }
  if (!closeOnEnd.release() || ctx->done()) co_return fail(*ctx->err());
  co_return std::move(ws);
}

void CloseRelayTransport(WsRelayStream& ws) {
  error_code ec;
  ws.next_layer().Shutdown(ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

}  // namespace t31
