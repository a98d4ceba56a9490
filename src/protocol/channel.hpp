#pragma once
// Channel: discrete encrypted messages over one WebSocket connection after a finished Noise
// handshake. Every message is one Noise transport message (empty associated data, the cipher
// state's implicit nonce) inside one binary WebSocket message, so messages must arrive in order,
// which the WebSocket guarantees.
//
// Stream: the byte-stream view of a Channel. Each channel message is a record: a data record is
// the byte 1 followed by at least one byte of data, the end record is the single byte 2.
//
// Threading: a channel lives on the executor of its WebSocket; Read, Write and the keep-alive run
// there. One reader and one writer may be pending at once (each side has its own lock, held for
// a whole operation); further readers or writers wait their turn. Close may be called from any
// thread. Beast stays out of this header: see channel_websocket.hpp for NewChannel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

inline constexpr std::size_t MaxChannelPlaintext = 65507;  // largest plaintext of one message
inline constexpr std::size_t ChannelReadLimit = 65763;     // largest incoming WebSocket message
inline constexpr std::size_t MaxStreamChunk = MaxChannelPlaintext - 1;  // data bytes per record

inline constexpr std::uint8_t StreamDataRecord = 1;
inline constexpr std::uint8_t StreamEndRecord = 2;

// Timings of a channel. Production code uses the defaults; tests shorten them.
struct ChannelOptions {
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(25);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(30);
};

class Channel {
 public:
  Channel() = default;
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& o) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Closes the channel when it is still open.
  ~Channel();

  explicit operator bool() const { return impl_ != nullptr; }

  // Sends `p` (at most MaxChannelPlaintext bytes) as one encrypted message. A message that is too
  // large fails with "frame too large" and an encryption error is returned with the channel left
  // open; a failed or timed-out send closes the channel.
  boost::asio::awaitable<Status> Write(std::span<const std::uint8_t> p);
  boost::asio::awaitable<Status> Write(std::string_view p);
  // Sends the byte `type` followed by `body` as one message (a stream record), without an extra
  // copy of the body.
  boost::asio::awaitable<Status> WriteRecord(std::uint8_t type, std::span<const std::uint8_t> body);

  // Receives and decrypts the next message. A receive error is returned with the channel as it
  // is; a text message ("binary frames required") or a decryption error closes it.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> Read();
  // Like Read, without a buffer of the caller's: the message is decrypted where it arrived, and
  // the view of it is valid until the next read. The receive buffer follows message sizes: it is
  // given back before the next read when a large buffer last held a small message.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> ReadView();

  // Ends the channel's context and closes the connection at once, without a closing handshake.
  // The second call reports that the connection is already closed.
  Status Close();
  // True once the channel has been closed, by anyone or anything.
  bool Closed() const;
  // A close action that does not keep the channel alive (for timers that may outlive it).
  // `why` is what pending and later operations report.
  CancelFunc Closer(Error why = ErrCanceled()) const;

  boost::asio::any_io_executor Executor() const;

  struct Impl;
  explicit Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The byte stream over a channel. No lock of its own: one reader and one writer at a time.
class Stream {
 public:
  explicit Stream(Channel& c) : C(c) {}

  // Sends all of `p` as data records of at most MaxStreamChunk bytes; nothing for an empty `p`.
  // On an error, *sent (when given) holds the data bytes of the records already sent.
  boost::asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p, std::size_t* sent = nullptr);
  // Fills `p` from the incoming data records; never returns bytes of more than one record. Returns
  // 0 at once for an empty `p`. After an end record: ErrEndOfStream().
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p);
  // Like Read, without a buffer of the caller's: returns up to `max` (> 0) of the next bytes as a
  // view into the stream's own buffer, valid until the next read.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> ReadView(std::size_t max);
  // Sends the end record; reading goes on.
  boost::asio::awaitable<Status> CloseWrite();
  Status Close() { return C.Close(); }

  Channel& C;

 private:
  // Receives the next data record when everything of the last one was taken.
  boost::asio::awaitable<Status> fill();

  std::span<const std::uint8_t> rec_;  // the untaken part of the last data record (a view into the channel)
};

// The error texts of a channel and a stream.
inline constexpr std::string_view ErrFrameTooLarge = "frame too large";
inline constexpr std::string_view ErrBinaryRequired = "binary frames required";
inline constexpr std::string_view ErrInvalidRecord = "invalid stream record";

}  // namespace t31
