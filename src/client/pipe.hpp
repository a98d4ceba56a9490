#pragma once
// An in-memory byte pipe: two connected ends that each read what the other writes, for running a
// protocol such as TLS over a relay: one end is used by the protocol, the other is copied to and
// from the relay's stream. Both ends are Asio stream objects (async_read_some/async_write_some),
// so asio::ssl::stream and the composed read and write operations run over them. Nothing of the
// operating system is involved: no socket pair, no descriptor, the same on every system.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace t31 {

namespace pipe_detail {
struct Shared;
using Completion = std::function<void(boost::system::error_code, std::size_t)>;
}  // namespace pipe_detail

class PipeEnd {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The end is its own lowest layer (asio::ssl::stream asks for one).
  using lowest_layer_type = PipeEnd;
  // Bytes written but not yet read, per direction; a writer waits for room beyond it.
  static constexpr std::size_t kCapacity = 256 * 1024;

  PipeEnd(executor_type ex, std::shared_ptr<pipe_detail::Shared> s, int side);
  PipeEnd(PipeEnd&& o) noexcept;
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  executor_type get_executor() const { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  bool is_open() const;

  // Reads at least one byte into the first non-empty buffer; end of stream (boost::asio::error::eof)
  // once the other end is closed and everything it wrote has been read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { startRead(b, erase(std::move(handler))); }, token,
        firstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  // Writes as much of the first non-empty buffer as there is room for (at least one byte);
  // broken_pipe once the other end is closed.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { startWrite(b, erase(std::move(handler))); }, token,
        firstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Closes this end: its own pending operations end with operation_aborted, the other end reads
  // what is left and then the end of stream, and its writes fail. Closing twice is harmless.
  void close(boost::system::error_code& ec);
  void close();

 private:
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // The handler, completed later through its own executor (never inside the initiating call).
  template <class Handler>
  pipe_detail::Completion erase(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [h, ex = ex_](boost::system::error_code ec, std::size_t n) {
      auto hex = boost::asio::get_associated_executor(*h, ex);
      boost::asio::post(hex, [h, ec, n]() mutable { std::move(*h)(ec, n); });
    };
  }

  void startRead(boost::asio::mutable_buffer b, pipe_detail::Completion done);
  void startWrite(boost::asio::const_buffer b, pipe_detail::Completion done);

  executor_type ex_;
  std::shared_ptr<pipe_detail::Shared> s_;
  int side_ = 0;
};

// The two connected ends (local end, relay end).
Result<std::pair<PipeEnd, PipeEnd>> MakePipe(boost::asio::any_io_executor ex);

}  // namespace t31
