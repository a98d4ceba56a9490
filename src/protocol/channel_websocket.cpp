// The WebSocket connections a channel is made on: their settings and the four operations the
// channel needs of them.
#include "protocol/channel_websocket.hpp"

#include <algorithm>
#include <bit>

#include <boost/asio/use_awaitable.hpp>

#include "base/async_asio.hpp"
#include "protocol/channel_impl.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// A message of at most this size is masked through a buffer of its size class.
constexpr std::size_t kSmallMessage = 4096;
constexpr std::size_t kSmallestWriteBuffer = 64;

template <class WS>
struct WsImpl final : Channel::Impl {
  WsImpl(std::unique_ptr<WS> w, CipherState t, CipherState r, ChannelOptions o)
      : Impl(w->get_executor(), std::move(t), std::move(r), o), ws(std::move(w)) {
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws->set_option(none);
    ws->read_message_max(ChannelReadLimit);
    ws->binary(true);
    ws->auto_fragment(false);
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) onPong();
    });
  }

  asio::awaitable<error_code> writeBinary(asio::const_buffer b) override {
    // A client masks what it sends through a buffer of the WebSocket's, made anew whenever its
    // size changes: a whole message fits it (a small one would cut a large message into many
    // small TLS writes), and after a small message it is small again, so that a quiet channel
    // does not hold the largest message's room. A small message gets the smallest power of two
    // that holds it: the buffer stays for the channel's life, and an idle relay's last message is
    // mostly tens of bytes, where a fixed 4 KiB was 4 of the ~49 KiB an idle relay held. Remaking
    // it when the size class changes costs an allocation of at most 4 KiB beside a write's two
    // seals and system call; bulk traffic stays in the largest class.
    const std::size_t want =
        b.size() <= kSmallMessage ? std::bit_ceil(std::max(b.size(), kSmallestWriteBuffer)) : ChannelReadLimit;
    if (ws->write_buffer_bytes() != want) ws->write_buffer_bytes(want);
    auto [ec, n] = co_await ws->async_write(b, kTuple);
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, bool>> readMessage(beast::flat_buffer& b) override {
    auto [ec, n] = co_await ws->async_read(b, kTuple);
    co_return std::pair{ec, !ec && ws->got_text()};
  }
  asio::awaitable<error_code> ping() override {
    auto [ec] = co_await ws->async_ping({}, kTuple);
    co_return ec;
  }
  void closeSocket() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::unique_ptr<WS> ws;
};

template <class WS>
Channel make(Ctx ctx, std::unique_ptr<WS> ws, CipherState tx, CipherState rx, ChannelOptions opt) {
  auto impl = std::make_shared<WsImpl<WS>>(std::move(ws), std::move(tx), std::move(rx), opt);
  impl->start(ctx);
  return Channel(impl);
}

}  // namespace

Channel NewChannel(Ctx ctx, std::unique_ptr<WsTlsStream> ws, CipherState tx, CipherState rx, ChannelOptions opt) {
  return make(std::move(ctx), std::move(ws), std::move(tx), std::move(rx), opt);
}

Channel NewChannel(Ctx ctx, std::unique_ptr<WsPlainStream> ws, CipherState tx, CipherState rx, ChannelOptions opt) {
  return make(std::move(ctx), std::move(ws), std::move(tx), std::move(rx), opt);
}

Channel NewChannel(Ctx ctx, std::unique_ptr<WsRelayStream> ws, CipherState tx, CipherState rx, ChannelOptions opt) {
  return make(std::move(ctx), std::move(ws), std::move(tx), std::move(rx), opt);
}

}  // namespace t31
