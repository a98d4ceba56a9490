#include "protocol/tls_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include "protocol/write_coalescing.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace t31 {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Output grown past this is given back after a write of at most a quarter of it.
constexpr std::size_t kKeepOutput = 32 * 1024;

// The BIO that OpenSSL writes records into: it appends them to the socket's Output and never
// blocks; TlsSocket::flush hands them to the kernel.
int outWrite(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(b));
  out->insert(out->end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  *written = n;
  return 1;
}

long outCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;  // nothing is held back from the caller: flushing is ours
    default:
      (void)b;
      return 0;
  }
}

using BioRead = int (*)(BIO*, char*, std::size_t, std::size_t*);
using BioWrite = int (*)(BIO*, const char*, std::size_t, std::size_t*);
using BioCtrl = long (*)(BIO*, int, long, void*);

// A BIO method of ours: a source or sink that is ready as soon as it is made. Null when OpenSSL
// cannot make it.
BIO_METHOD* newMethod(const char* name, BioRead read, BioWrite write, BioCtrl ctrl) {
  BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (meth == nullptr) return nullptr;
  if (read != nullptr) BIO_meth_set_read_ex(meth, read);
  if (write != nullptr) BIO_meth_set_write_ex(meth, write);
  BIO_meth_set_ctrl(meth, ctrl);
  BIO_meth_set_create(meth, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return meth;
}

BIO_METHOD* outMethod() {
  static BIO_METHOD* const m = newMethod("t31 tls output", nullptr, outWrite, outCtrl);
  return m;
}

// Takes what the socket holds without waiting: the bytes taken, 0 at the end of the stream, or -1
// with `ec` (would_block when it is empty).
std::ptrdiff_t receiveNow(std::uintptr_t fd, std::uint8_t* p, std::size_t n, error_code& ec) {
#ifdef _WIN32
  int r = ::recv(static_cast<SOCKET>(fd), reinterpret_cast<char*>(p), static_cast<int>(std::min<std::size_t>(n, 1u << 30)), 0);
  if (r == SOCKET_ERROR) {
    ec = error_code(::WSAGetLastError(), asio::error::get_system_category());
    return -1;
  }
  return r;
#else
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(fd), p, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return -1;
  }
#endif
}

}  // namespace

// The BIO that OpenSSL reads records from: first what a bulk wait received, then the socket
// itself, which is not tried again once it was seen empty until a wait has ended. The end of
// the stream and a receive's failure stay until OpenSSL reads them. The bulk buffer is given
// back where a wait falls back to the peek.
struct TlsSocket::InputBio {
  static int read(BIO* b, char* data, std::size_t n, std::size_t* taken) {
    auto* in = static_cast<Input*>(BIO_get_data(b));
    auto* out = reinterpret_cast<std::uint8_t*>(data);
    BIO_clear_retry_flags(b);
    *taken = 0;
    if (n == 0) return 0;
    if (in->buffered()) {
      std::size_t k = std::min(n, in->tail - in->head);
      std::memcpy(out, in->staged.get() + in->head, k);
      in->head += k;
      if (!in->buffered()) in->head = in->tail = 0;
      *taken = k;
      return 1;
    }
    if (in->err) return -1;
    if (in->eof) return 0;
    if (in->drained) {
      BIO_set_retry_read(b);
      return -1;
    }
    error_code ec;
    std::ptrdiff_t r = receiveNow(in->fd, out, n, ec);
    if (r > 0) {
      in->drained = static_cast<std::size_t>(r) < n;
      in->bulk = static_cast<std::size_t>(r) >= kBulkReceive;
      *taken = static_cast<std::size_t>(r);
      return 1;
    }
    if (r == 0) {
      in->eof = true;
      return 0;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      in->drained = true;
      BIO_set_retry_read(b);
      return -1;
    }
    in->err = ec;
    return -1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_EOF: {  // as a socket BIO answers: the stream has ended
        auto* in = static_cast<Input*>(BIO_get_data(b));
        return in->eof && !in->buffered() ? 1 : 0;
      }
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = newMethod("t31 tls input", read, nullptr, ctrl);
    return m;
  }
};

Result<TlsSocket> TlsSocket::Client(next_layer_type s, SSL_CTX* ctx) {
  TlsSocket t(std::move(s));
  error_code ec;
  auto& sock = t.next_.socket();
  sock.non_blocking(true, ec);
  if (ec) return fail(fromErrorCode(ec));
  t.ssl_ = SSL_new(ctx);
  if (t.ssl_ == nullptr) return fail("tls: cannot make a connection object");
  SSL_set_mode(t.ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(t.ssl_, 1);
  // Room for several records per read; given back whenever it is empty.
  SSL_set_default_read_buffer_len(t.ssl_, kReadAhead);
  t.in_->fd = static_cast<std::uintptr_t>(sock.native_handle());
  BIO* rbio = InputBio::method() != nullptr ? BIO_new(InputBio::method()) : nullptr;
  BIO* wbio = outMethod() != nullptr ? BIO_new(outMethod()) : nullptr;
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail("tls: cannot attach the socket");
  }
  BIO_set_data(wbio, &t.out_->data);
  BIO_set_data(rbio, t.in_.get());
  SSL_set_bio(t.ssl_, rbio, wbio);
  SSL_set_connect_state(t.ssl_);
  return t;
}

TlsSocket::Step TlsSocket::flush(error_code& ec) {
  ec = {};
  Output& o = *out_;
  while (o.pending() > 0) {
    std::size_t n = next_.socket().write_some(asio::buffer(o.data.data() + o.head, o.pending()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return Step::WantWrite;
    }
    if (ec) return Step::Done;
    o.head += n;
  }
  const std::size_t sent = o.data.size();
  o.data.clear();
  o.head = 0;
  if (o.data.capacity() > kKeepOutput && sent <= kKeepOutput / 4) o.data.shrink_to_fit();
  return Step::Done;
}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// The error of a failed OpenSSL call, as asio::ssl::stream reports it.
error_code TlsSocket::sslError(int code, int ret, int err) const {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code == SSL_ERROR_SYSCALL) {
    if (in_->err) return in_->err;
    unsigned long e = ERR_get_error();
    if (e != 0) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    if (ret == 0 || err == 0) return asio::ssl::error::stream_truncated;
    return error_code(err, asio::error::get_system_category());
  }
  unsigned long e = ERR_get_error();
  if (e == 0) return asio::ssl::error::unexpected_result;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

error_code TlsSocket::received(error_code ec, std::size_t n) {
  Input& in = *in_;
  const bool staged = std::exchange(in.staging, false);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ec;
  if (!ec && staged) {
    in.head = 0;
    in.tail = n;
    in.drained = n < kReadAhead;
    in.bulk = n >= kBulkReceive;
    return {};
  }
  // A peek that saw something, or the socket's end: OpenSSL meets it when it reads (a failure
  // that the peek took from the socket is kept for it).
  in.drained = false;
  if (ec == asio::error::eof) {
    in.eof = true;
  } else if (ec) {
    in.err = ec;
  }
  return {};
}

TlsSocket::Step TlsSocket::read(asio::mutable_buffer b, std::size_t& n, error_code& ec) {
  n = 0;
  ec = {};
  auto* p = static_cast<std::uint8_t*>(b.data());
  // One call of SSL_read_ex returns at most one record: go on while more have arrived.
  while (n < b.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_, p + n, b.size() - n, &got);
    const int err = errno;
    if (r == 1) {
      n += got;
      // The socket was empty at the last look and nothing is held: another try would only find
      // it empty again.
      if (in_->drained && !in_->buffered() && !SSL_has_pending(ssl_)) break;
      continue;
    }
    int code = SSL_get_error(ssl_, r);
    if (n > 0) return Step::Done;  // an error shows again on the next read
    if (code == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (code == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
    ec = sslError(code, r, err);
    return Step::Done;
  }
  return Step::Done;
}

void TlsSocket::write(const asio::const_buffer* parts, std::size_t count, std::size_t& n, error_code& ec) {
  n = 0;
  ec = {};
  // A frame header and the start of its payload in one record: writing the header alone would
  // cost a record of its own.
  thread_local std::array<std::uint8_t, CoalesceRecordPayload> joined;
  const std::span<const asio::const_buffer> all(parts, count);
  std::size_t i = 0, skip = 0;
  auto sslWrite = [&](const void* data, std::size_t size) -> bool {
    ERR_clear_error();
    errno = 0;
    std::size_t w = 0;
    int r = SSL_write_ex(ssl_, data, size, &w);
    const int err = errno;
    if (r == 1) return true;
    // The output never blocks, so this is an error; what was made before it still goes out.
    if (n == 0) ec = sslError(SSL_get_error(ssl_, r), r, err);
    return false;
  };
  if (const std::size_t head = CoalescedSize(all); head > 0) {
    asio::buffer_copy(asio::buffer(joined), all, head);
    if (!sslWrite(joined.data(), head)) return;
    n += head;
    // The parts it took whole, and how much of the next.
    for (skip = head; i < count && skip >= parts[i].size(); ++i) skip -= parts[i].size();
  }
  for (; i < count; ++i, skip = 0) {
    const auto* data = static_cast<const std::uint8_t*>(parts[i].data()) + skip;
    std::size_t size = parts[i].size() - skip;
    if (size == 0) continue;
    if (!sslWrite(data, size)) return;
    n += size;
  }
}

asio::awaitable<error_code> TlsSocket::Handshake() {
  for (;;) {
    if (!next_.socket().is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    const int err = errno;
    int code = SSL_get_error(ssl_, r);
    if (r != 1 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      error_code ignored;
      (void)flush(ignored);  // the alert, when the socket takes it
      co_return sslError(code, r, err);
    }
    // What the step wrote goes out first.
    for (;;) {
      error_code fec;
      if (flush(fec) == Step::Done) {
        if (fec) co_return fec;
        break;
      }
      auto [wec] = co_await next_.socket().async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return wec;
    }
    if (r == 1) co_return error_code{};
    auto w = code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    auto [ec] = co_await next_.socket().async_wait(w, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    in_->drained = false;
  }
}

void TlsSocket::Shutdown(error_code& ec) {
  ec = {};
  auto& sock = next_.socket();
  if (ssl_ != nullptr && sock.is_open()) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    error_code ignored;
    (void)flush(ignored);  // close_notify, when the socket takes it
  }
  error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ec);
}

void teardown(boost::beast::role_type, TlsSocket& s, error_code& ec) { s.Shutdown(ec); }

}  // namespace t31
