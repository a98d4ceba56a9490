#pragma once
// Making a Channel from a WebSocket connection. Including this pulls in Beast's WebSocket and
// asio::ssl; code that only uses channels includes channel.hpp.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/channel.hpp"
#include "protocol/noise.hpp"
#include "protocol/tls_socket.hpp"
#include "protocol/write_coalescing.hpp"

namespace t31 {

// A write-coalescing layer between a WebSocket and asio::ssl (write_coalescing.hpp), which
// writes only the first buffer of a sequence per call.
template <class Next>
class CoalescingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const std::size_t want = CoalescedSize(buffers);
    if (want == 0) return next_.async_write_some(buffers, std::forward<Handler>(handler));
    if (flat_.size() < want) flat_.resize(want);  // grows to a record only for bulk writes
    std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(flat_.data(), want), buffers);
    return next_.async_write_some(boost::asio::const_buffer(flat_.data(), n), std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::vector<std::uint8_t> flat_;
};

// The WebSocket's closing handshake is never used (channels close the connection at once), but
// the WebSocket stream needs these to exist; they pass through to TLS.
template <class Next>
void teardown(boost::beast::role_type role, CoalescingStream<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// A WebSocket over TLS (relays) and over plain TCP (tests and measurements).
using WsTlsStream =
    boost::beast::websocket::stream<CoalescingStream<boost::asio::ssl::stream<boost::beast::tcp_stream>>>;
using WsPlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// A WebSocket over a TlsSocket: the client's relays, which may stay open and idle for long. The
// TlsSocket joins a frame's header with its payload itself.
using WsRelayStream = boost::beast::websocket::stream<TlsSocket>;

// Takes over `ws`, whose handshake messages have been exchanged, with the two transport cipher
// states of the finished handshake (`tx` encrypts what this side sends, `rx` decrypts what it
// receives); sets the read limit, sends binary messages and starts the keep-alive task. The
// channel's context is derived from `ctx`: when `ctx` ends, the channel is closed.
Channel NewChannel(Ctx ctx, std::unique_ptr<WsTlsStream> ws, CipherState tx, CipherState rx,
                   ChannelOptions opt = {});
Channel NewChannel(Ctx ctx, std::unique_ptr<WsPlainStream> ws, CipherState tx, CipherState rx,
                   ChannelOptions opt = {});
Channel NewChannel(Ctx ctx, std::unique_ptr<WsRelayStream> ws, CipherState tx, CipherState rx,
                   ChannelOptions opt = {});

}  // namespace t31
