#include "protocol/channel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "protocol/channel_ws.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Receive and send buffers larger than this are given back after a message of at most a quarter
// of it, so a flow that goes quiet after bulk traffic holds little.
constexpr std::size_t kKeepBuffer = 8192;
constexpr std::size_t kSmallMessage = 4096;
constexpr std::size_t kSmallestWriteBuffer = 64;

// A lock for coroutines of one executor: waiters queue up and the lock is handed to the first.
class AsyncMutex {
 public:
  asio::awaitable<void> lock(asio::any_io_executor ex) {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(kTuple);  // woken by unlock, which hands the lock over
  }
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto t = std::move(waiters_.front());
    waiters_.pop_front();
    t->expires_at(asio::steady_timer::time_point::min());
  }

 private:
  bool locked_ = false;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;  // holds no memory while empty
};

struct Unlock {
  AsyncMutex& m;
  ~Unlock() { m.unlock(); }
};

}  // namespace

struct Channel::Impl : std::enable_shared_from_this<Channel::Impl> {
  Impl(asio::any_io_executor e, CipherState t, CipherState r, ChannelOptions o)
      : ex(std::move(e)), TX(std::move(t)), RX(std::move(r)), opt(o), kaTimer(ex), pongTimer(ex), sendTimer(ex) {}
  virtual ~Impl() = default;

  // The WebSocket, behind a small interface so that TLS and plain connections share the rest.
  virtual asio::awaitable<error_code> writeBinary(asio::const_buffer b) = 0;
  virtual asio::awaitable<std::pair<error_code, bool>> readMessage(beast::flat_buffer& b) = 0;  // (error, was text)
  virtual asio::awaitable<error_code> ping() = 0;
  virtual void closeSocket() = 0;

  asio::any_io_executor ex;
  CipherState TX, RX;
  ChannelOptions opt;
  Ctx ctx;
  CancelFunc cancel;
  Registration onEnd;
  AsyncMutex writeMu, readMu;
  std::atomic<bool> closed{false};

  std::vector<std::uint8_t> wbuf;
  beast::flat_buffer rbuf;
  std::size_t lastRead = 0;  // the size of the last message received
  asio::steady_timer kaTimer, pongTimer, sendTimer;
  bool pongSeen = false;
  bool socketClosed = false;  // executor thread only

  void start(const Ctx& parent) {
    auto [c, cf] = WithCancel(parent);
    ctx = c;
    cancel = cf;
    std::weak_ptr<Impl> w = weak_from_this();
    // Whatever ends the context (Close, a failure, the parent) closes the connection on the
    // channel's executor, which makes every pending operation return.
    onEnd = ctx->onCancel([w] {
      auto self = w.lock();
      if (!self) return;
      self->closed.store(true);
      asio::dispatch(self->ex, [self] { self->shutdown(); });
    });
    asio::co_spawn(ex, keepAlive(shared_from_this()), asio::detached);
  }

  void shutdown() {
    if (socketClosed) return;
    socketClosed = true;
    kaTimer.cancel();
    pongTimer.cancel();
    sendTimer.cancel();
    closeSocket();
  }

  // Ends the channel with `why` as the reason pending and later operations report. Returns false
  // when it had already ended.
  bool end(const Error& why) {
    bool first = !closed.exchange(true);
    if (ctx) ctx->cancel(why);
    return first;
  }

  Error endedError() const {
    if (auto e = ctx->err()) return *e;
    return Error("use of closed network connection");
  }

  // The error of a failed WebSocket operation: the reason the channel ended, when it has.
  Error ioError(const error_code& ec) const {
    if (closed.load() || ctx->done()) return endedError();
    return fromErrorCode(ec);
  }

  static asio::awaitable<void> keepAlive(std::shared_ptr<Impl> self) {
    for (;;) {
      self->kaTimer.expires_after(self->opt.pingPeriod);
      auto [ec] = co_await self->kaTimer.async_wait(kTuple);
      if (ec || self->closed.load()) co_return;

      // The answer arrives through the reader's control callback; the watchdog closes the
      // channel when it has not come in time.
      self->pongSeen = false;
      self->pongTimer.expires_after(self->opt.pingTimeout);
      std::weak_ptr<Impl> w = self;
      self->pongTimer.async_wait([w](error_code e) {
        auto s = w.lock();
        if (!e && s && !s->pongSeen) s->end(Error("websocket: keep-alive ping not answered", ErrDeadlineExceeded()));
      });
      auto pec = co_await self->ping();
      if (pec) {
        self->end(Error("websocket: keep-alive ping failed", self->ioError(pec)));
        co_return;
      }
    }
  }

  void onControl(websocket::frame_type kind) {
    if (kind == websocket::frame_type::pong) {
      pongSeen = true;
      pongTimer.cancel();
    }
  }

  asio::awaitable<Status> write(std::optional<std::uint8_t> head, std::span<const std::uint8_t> body) {
    const std::size_t n = body.size() + (head ? 1 : 0);
    if (n > MaxChannelPlaintext) co_return fail(std::string(ErrFrameTooLarge));
    co_await writeMu.lock(ex);
    Unlock unlock{writeMu};
    if (closed.load()) co_return fail(endedError());

    if (wbuf.capacity() > kKeepBuffer && n + TagSize <= kKeepBuffer / 4) {
      wbuf.clear();
      wbuf.shrink_to_fit();
    }
    wbuf.resize(n + TagSize);
    std::size_t at = 0;
    if (head) wbuf[at++] = *head;
    if (!body.empty()) std::memcpy(wbuf.data() + at, body.data(), body.size());
    auto sealed = TX.Encrypt({}, std::span<const std::uint8_t>(wbuf.data(), n), std::span<std::uint8_t>(wbuf));
    if (!sealed) co_return fail(sealed.error());

    std::weak_ptr<Impl> w = weak_from_this();
    sendTimer.expires_after(opt.sendTimeout);
    sendTimer.async_wait([w](error_code e) {
      if (auto s = w.lock(); s && !e) s->end(Error("websocket: write: i/o timeout", ErrDeadlineExceeded()));
    });
    auto ec = co_await writeBinary(asio::const_buffer(wbuf.data(), *sealed));
    sendTimer.cancel();
    if (ec) {
      Error e = ioError(ec);
      end(e);
      co_return fail(e);
    }
    co_return Status{};
  }

  // Receives the next binary message into rbuf and returns its ciphertext, or ends the channel
  // for a text message or one too short to hold a tag. The caller holds readMu.
  asio::awaitable<Result<std::span<std::uint8_t>>> receive() {
    if (closed.load()) co_return fail(endedError());
    // Buffers follow what is in flight: after a small message, what bulk traffic grew goes back.
    rbuf.clear();
    if (rbuf.capacity() > kKeepBuffer && lastRead <= kKeepBuffer / 4) rbuf.shrink_to_fit();
    auto [ec, text] = co_await readMessage(rbuf);
    if (ec) co_return fail(ioError(ec));
    if (text) {
      Error e{std::string(ErrBinaryRequired)};
      end(e);
      co_return fail(e);
    }
    auto data = rbuf.data();
    std::span<std::uint8_t> ct(static_cast<std::uint8_t*>(data.data()), data.size());
    lastRead = ct.size();
    if (ct.size() < TagSize) {
      Error e("noise: message too short");
      end(e);
      co_return fail(e);
    }
    co_return ct;
  }

  // Decrypts `ct` into `out` (which may be `ct` itself); a message that fails to open ends the
  // channel.
  Result<std::size_t> open(std::span<const std::uint8_t> ct, std::span<std::uint8_t> out) {
    auto opened = RX.Decrypt({}, ct, out);
    if (!opened) end(opened.error());
    return opened;
  }

  asio::awaitable<Result<std::span<const std::uint8_t>>> readView() {
    co_await readMu.lock(ex);
    Unlock unlock{readMu};
    auto ct = co_await receive();
    if (!ct) co_return fail(ct.error());
    auto n = open(*ct, *ct);
    if (!n) co_return fail(n.error());
    co_return std::span<const std::uint8_t>(ct->data(), *n);
  }

  asio::awaitable<Result<std::vector<std::uint8_t>>> read() {
    co_await readMu.lock(ex);
    Unlock unlock{readMu};
    auto ct = co_await receive();
    if (!ct) co_return fail(ct.error());
    std::vector<std::uint8_t> out(ct->size() - TagSize);
    auto n = open(*ct, out);
    if (!n) co_return fail(n.error());
    co_return out;
  }
};

namespace {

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
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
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

Channel& Channel::operator=(Channel&& o) noexcept {
  if (this != &o) {
    if (impl_) (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Channel::~Channel() {
  if (impl_) (void)Close();
}

asio::awaitable<Status> Channel::Write(std::span<const std::uint8_t> p) {
  if (!impl_) co_return fail("channel: not open");
  auto self = impl_;
  co_return co_await self->write(std::nullopt, p);
}

asio::awaitable<Status> Channel::Write(std::string_view p) {
  return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
}

asio::awaitable<Status> Channel::WriteRecord(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (!impl_) co_return fail("channel: not open");
  auto self = impl_;
  co_return co_await self->write(type, body);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Channel::Read() {
  if (!impl_) co_return fail("channel: not open");
  auto self = impl_;
  co_return co_await self->read();
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Channel::ReadView() {
  if (!impl_) co_return fail("channel: not open");
  auto self = impl_;
  co_return co_await self->readView();
}

Status Channel::Close() {
  if (!impl_) return fail("channel: not open");
  if (!impl_->end(ErrCanceled())) return fail("close: use of closed network connection");
  return {};
}

CancelFunc Channel::Closer(Error why) const {
  std::weak_ptr<Impl> w = impl_;
  return [w, why] {
    if (auto s = w.lock()) s->end(why);
  };
}

bool Channel::Closed() const { return !impl_ || impl_->closed.load(); }

asio::any_io_executor Channel::Executor() const { return impl_ ? impl_->ex : asio::any_io_executor(); }

// ---- Stream ----

asio::awaitable<Result<std::size_t>> Stream::Write(std::span<const std::uint8_t> p, std::size_t* sent) {
  std::size_t done = 0;
  if (sent) *sent = 0;
  while (done < p.size()) {
    std::size_t n = std::min(MaxStreamChunk, p.size() - done);
    auto st = co_await C.WriteRecord(StreamDataRecord, p.subspan(done, n));
    if (!st) co_return fail(st.error());
    done += n;
    if (sent) *sent = done;
  }
  co_return done;
}

asio::awaitable<Status> Stream::fill() {
  while (rec_.empty()) {
    auto m = co_await C.ReadView();
    if (!m) co_return fail(m.error());
    if (m->size() == 1 && (*m)[0] == StreamEndRecord) co_return fail(ErrEndOfStream());
    if (m->size() < 2 || (*m)[0] != StreamDataRecord) co_return fail(std::string(ErrInvalidRecord));
    rec_ = m->subspan(1);
  }
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> Stream::Read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return std::size_t{0};
  if (auto st = co_await fill(); !st) co_return fail(st.error());
  std::size_t n = std::min(p.size(), rec_.size());
  std::memcpy(p.data(), rec_.data(), n);
  rec_ = rec_.subspan(n);
  co_return n;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Stream::ReadView(std::size_t max) {
  if (max == 0) co_return std::span<const std::uint8_t>();
  if (auto st = co_await fill(); !st) co_return fail(st.error());
  auto v = rec_.first(std::min(max, rec_.size()));
  rec_ = rec_.subspan(v.size());
  co_return v;
}

asio::awaitable<Status> Stream::CloseWrite() {
  co_return co_await C.WriteRecord(StreamEndRecord, {});
}

}  // namespace t31
