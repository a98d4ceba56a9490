#pragma once
// A TLS stream that hands OpenSSL the socket for reading and collects what it writes, for
// long-lived connections such as relays. asio::ssl::stream passes every byte through two 17 KiB
// buffers of its own and a pair of 17 KiB memory BIOs, which an idle connection keeps for its
// whole life and which cost two copies of everything moved. Here OpenSSL reads the non-blocking
// socket through a BIO of ours (reading ahead, several records per system call) and releases its
// record buffers whenever they are empty; what it writes is gathered in one buffer of ours, so the
// records of one write leave in one system call, and that buffer shrinks again after small
// writes. An idle connection holds little beyond the SSL object.
//
// Waiting for input costs the loop as few system calls as it can: while bulk data arrives, the
// wait is a receive into a buffer of ours that OpenSSL then reads from (the reactor's one receive
// per wake-up takes the data); on a quiet connection it is a one-byte peek, so that nothing larger
// than a byte is held while nothing comes.
//
// An AsyncStream for Beast (async_read_some, async_write_some on the first non-empty buffer of a
// sequence). One read and one write may be pending at once; everything runs on the socket's
// executor. A write completes once its records have been handed to the kernel. Closing the
// lowest layer's socket ends pending operations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

#include "base/error.hpp"

namespace t31 {

class TlsSocket {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // Takes over a connected socket; the SSL object is made from `ctx` for the client's side.
  static Result<TlsSocket> Client(next_layer_type s, SSL_CTX* ctx);
  ~TlsSocket();
  // Moving is for handing the connection on before anything is pending on it.
  TlsSocket(TlsSocket&& o) noexcept
      : next_(std::move(o.next_)), ssl_(std::exchange(o.ssl_, nullptr)), out_(std::move(o.out_)), in_(std::move(o.in_)) {}
  TlsSocket& operator=(TlsSocket&&) = delete;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Completes the TLS handshake (certificate checks as the SSL object was set up). Errors of
  // OpenSSL come in asio's ssl category; closing the socket ends it with operation_aborted.
  boost::asio::awaitable<boost::system::error_code> Handshake();

  // Fills the first non-empty buffer with as many records as have arrived.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    IoOp<false> op{this};
    op.parts[0] = firstOf<boost::asio::mutable_buffer>(buffers);
    op.count = 1;
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(std::move(op), token, next_);
  }
  // Writes the first few buffers of the sequence; a short first buffer (a WebSocket frame's
  // header) shares a record with the start of what follows (write_coalescing.hpp).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    IoOp<true> op{this};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end && op.count < kMaxParts; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) op.parts[op.count++] = b;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(std::move(op), token, next_);
  }

  // Sends close_notify when the socket takes it at once, then closes the socket (the WebSocket's
  // teardown: nobody waits for the peer's answer).
  void Shutdown(boost::system::error_code& ec);

 private:
  explicit TlsSocket(next_layer_type s) : next_(std::move(s)) {}

  // The records OpenSSL has written and the kernel has not taken yet: [head, data.size()).
  struct Output {
    std::vector<std::uint8_t> data;
    std::size_t head = 0;
    bool writing = false;  // a write operation is draining it
    std::size_t pending() const { return data.size() - head; }
  };

  // The input side, read by OpenSSL through the input BIO. `drained`: the last receive took less
  // than it asked for (or nothing was there), so the socket was empty then and another receive now
  // would most likely find nothing; the BIO does not try before a wait has ended. `staged`: the
  // buffer a bulk wait receives into, [head, tail) not yet taken by OpenSSL; it exists only while
  // bulk data arrives (`bulk`: the last receive was large). `eof` and `err`: how the socket ended,
  // for OpenSSL to see when it reads. `peek`: the byte a quiet wait peeks.
  struct Input {
    std::uintptr_t fd = 0;  // the socket, as the system knows it
    bool drained = false;
    bool bulk = false;
    bool staging = false;  // the pending wait is a receive into `staged`
    bool eof = false;
    boost::system::error_code err{};
    std::unique_ptr<std::uint8_t[]> staged;
    std::size_t head = 0, tail = 0;
    std::uint8_t peek = 0;
    bool buffered() const { return head < tail; }
  };

  struct InputBio;  // the BIO that OpenSSL reads through

  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr std::size_t kBulkReceive = 4096;  // a receive at least this large: bulk data arrives
  static constexpr std::size_t kMaxParts = 4;

  enum class Step { Done, WantRead, WantWrite };
  // Reads what has arrived into `b`; on Done, n and ec hold the result.
  Step read(boost::asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec);
  // Makes the records of `parts` (into the output); n and ec hold the result.
  void write(const boost::asio::const_buffer* parts, std::size_t count, std::size_t& n, boost::system::error_code& ec);
  // Hands pending output to the kernel without waiting. WantWrite when the socket is full.
  Step flush(boost::system::error_code& ec);
  // The error of a failed OpenSSL call; `err` is errno right after it. A receive's failure that
  // the input BIO kept is reported as it is.
  boost::system::error_code sslError(int code, int ret, int err) const;
  // Where a wait for input ended: a staged receive's bytes, the end of the stream or a failure.
  // Returns the error that ends the operation (a closed socket), if any.
  boost::system::error_code received(boost::system::error_code ec, std::size_t n);

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  template <bool Write>
  struct IoOp {
    using Buffer = std::conditional_t<Write, boost::asio::const_buffer, boost::asio::mutable_buffer>;
    TlsSocket* s;
    std::array<Buffer, kMaxParts> parts{};
    std::size_t count = 0;
    int state = 0;  // 0 first call, 1 waiting on the socket, 2 result ready (posted)
    bool done = false;  // a write: its records have been made
    boost::system::error_code ec{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wec = {}) {
      if (state == 2) return finish(self);
      const bool first = state == 0;
      state = 1;
      Step st = Step::Done;
      if (wec) {
        ec = wec;
      } else if (!s->next_.socket().is_open()) {
        // OpenSSL holds only the descriptor's number, which a closed socket may have passed on.
        ec = boost::asio::error::bad_descriptor;
      } else if constexpr (Write) {
        s->out_->writing = true;
        if (!done) {
          s->write(parts.data(), count, n, ec);
          done = true;
        }
        if (!ec) st = s->flush(ec);
      } else if (parts[0].size() != 0) {
        // The peer's close_notify, once OpenSSL has read it (behind the data of the last read),
        // is reported at once: a peer that waits for ours before it closes sends nothing more.
        if (s->in_->drained && !s->in_->buffered() && !SSL_has_pending(s->ssl_) &&
            (SSL_get_shutdown(s->ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
          st = Step::WantRead;
        } else {
          st = s->read(parts[0], n, ec);
          // Reading may have made records of its own (alerts, key updates): out with them when
          // no write is under way; a write drains whatever is left.
          if (!s->out_->writing && s->out_->pending() > 0) {
            boost::system::error_code ignored;
            (void)s->flush(ignored);
          }
        }
      }
      if (st == Step::WantRead) {
        Input& in = *s->in_;
        in.staging = in.bulk;
        if (in.staging) {
          // Bulk data: the wake-up's receive takes it (one system call, and none in advance once
          // a receive has found the socket empty).
          if (!in.staged) in.staged = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
          return s->next_.socket().async_receive(boost::asio::buffer(in.staged.get(), kReadAhead), std::move(self));
        }
        // Quiet: readiness through a one-byte peek, holding no buffer (the bulk buffer is empty
        // here: everything received was read). A receive is queued on the descriptor as it is,
        // where a readiness wait re-registers it with the kernel on every call (and wakes the
        // loop once more whenever the socket is writable).
        in.staged.reset();
        return s->next_.socket().async_receive(boost::asio::buffer(&in.peek, 1), boost::asio::socket_base::message_peek,
                                               std::move(self));
      }
      if (st == Step::WantWrite) {
        return s->next_.socket().async_wait(boost::asio::socket_base::wait_write, std::move(self));
      }
      if (first) {  // never complete inside the initiating call
        state = 2;
        auto ex = s->get_executor();
        return boost::asio::post(ex, std::move(self));
      }
      finish(self);
    }

    // A wait for input ended (a peek or a staged receive).
    template <class Self>
    void operator()(Self& self, boost::system::error_code wec, std::size_t got) {
      (*this)(self, s->received(wec, got));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (Write) s->out_->writing = false;
      if (ec) n = 0;
      self.complete(ec, n);
    }
  };

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Output> out_ = std::make_unique<Output>();  // where OpenSSL's writes go
  std::unique_ptr<Input> in_ = std::make_unique<Input>();
};

// The WebSocket's teardown over a TlsSocket: close_notify without waiting, then the socket closes.
void teardown(boost::beast::role_type role, TlsSocket& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, TlsSocket& s, Handler&& handler) {
  boost::system::error_code ec;
  s.Shutdown(ec);
  boost::asio::post(s.get_executor(), boost::asio::append(std::forward<Handler>(handler), ec));
}

}  // namespace t31
