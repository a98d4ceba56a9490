#pragma once
// The state of one channel, shared by the channel's operations (channel.cpp) and the WebSocket
// connections a channel is made on (channel_websocket.cpp). Internal to the protocol library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/channel.hpp"
#include "protocol/noise.hpp"

namespace t31 {

struct Channel::Impl : std::enable_shared_from_this<Channel::Impl> {
  using error_code = boost::system::error_code;

  Impl(boost::asio::any_io_executor e, CipherState t, CipherState r, ChannelOptions o);
  virtual ~Impl() = default;

  // The WebSocket, behind a small interface so that TLS and plain connections share the rest.
  virtual boost::asio::awaitable<error_code> writeBinary(boost::asio::const_buffer b) = 0;
  // (error, was text)
  virtual boost::asio::awaitable<std::pair<error_code, bool>> readMessage(boost::beast::flat_buffer& b) = 0;
  virtual boost::asio::awaitable<error_code> ping() = 0;
  virtual void closeSocket() = 0;

  boost::asio::any_io_executor ex;
  CipherState TX, RX;
  ChannelOptions opt;
  Ctx ctx;
  CancelFunc cancel;
  Registration onEnd;
  AsyncMutex writeMu, readMu;
  std::atomic<bool> closed{false};

  std::vector<std::uint8_t> wbuf;
  boost::beast::flat_buffer rbuf;
  std::size_t lastRead = 0;  // the size of the last message received
  boost::asio::steady_timer kaTimer, pongTimer, sendTimer;
  bool pongSeen = false;
  bool socketClosed = false;  // executor thread only

  // Derives the channel's context from `parent` and starts the keep-alive task.
  void start(const Ctx& parent);
  void shutdown();
  // Ends the channel with `why` as the reason pending and later operations report. Returns false
  // when it had already ended.
  bool end(const Error& why);
  Error endedError() const;
  // The error of a failed WebSocket operation: the reason the channel ended, when it has.
  Error ioError(const error_code& ec) const;
  static boost::asio::awaitable<void> keepAlive(std::shared_ptr<Impl> self);
  // The WebSocket received a pong.
  void onPong();

  boost::asio::awaitable<Status> write(std::optional<std::uint8_t> head, std::span<const std::uint8_t> body);
  // Receives the next binary message into rbuf and returns its ciphertext, or ends the channel
  // for a text message or one too short to hold a tag. The caller holds readMu.
  boost::asio::awaitable<Result<std::span<std::uint8_t>>> receive();
  // Decrypts `ct` into `out` (which may be `ct` itself); a message that fails to open ends the
  // channel.
  Result<std::size_t> open(std::span<const std::uint8_t> ct, std::span<std::uint8_t> out);
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> readView();
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read();
};

}  // namespace t31
