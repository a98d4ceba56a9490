/*
 * Carries encrypted messages over a WebSocket and lays a byte stream over them. Writes encrypt in
 * a reused buffer and reads decrypt what the socket delivered; each side's lock keeps the cipher
 * calls in message order. Failures, timeouts and Close meet in end(), which marks the channel
 * closed and cancels its context; the context's callback then runs shutdown on the executor, and
 * closing the socket releases pending operations. Stream cuts outgoing bytes into records and
 * hands out the last received record piece by piece.
 */
#include "protocol/channel.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_asio.hpp"
#include "base/scope.hpp"
#include "protocol/channel_impl.hpp"

namespace t31 {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Receive and send buffers larger than this are given back after a message of at most a quarter
// of it, so a flow that goes quiet after bulk traffic holds little.
constexpr std::size_t kKeepBuffer = 8192;

}  // namespace

Channel::Impl::Impl(asio::any_io_executor e, CipherState t, CipherState r, ChannelOptions o)
    : ex(std::move(e)), TX(std::move(t)), RX(std::move(r)), opt(o), kaTimer(ex), pongTimer(ex), sendTimer(ex) {}

// Needs an Impl already owned by a shared_ptr. The cancel callback holds it weakly, as `onEnd`
// belongs to the Impl itself, while the keep-alive coroutine holds it strongly and so keeps it
// alive until the channel ends.
void Channel::Impl::start(const Ctx& parent) {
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

// Runs on the executor, so the plain flag is enough to make repeated calls harmless. Cancelling
// kaTimer wakes the keep-alive loop, which then finishes.
void Channel::Impl::shutdown() {
  if (socketClosed) return;
  socketClosed = true;
  kaTimer.cancel();
  pongTimer.cancel();
  sendTimer.cancel();
  closeSocket();
}

// The atomic exchange gives true to a single caller, even when several threads close at once.
bool Channel::Impl::end(const Error& why) {
  bool first = !closed.exchange(true);
  if (ctx) ctx->cancel(why);
  return first;
}

Error Channel::Impl::endedError() const {
  if (auto e = ctx->err()) return *e;
  return ErrClosed();
}

// Once the channel has ended, a socket error is merely the result of closing, so the context's
// reason is reported instead.
Error Channel::Impl::ioError(const error_code& ec) const {
  if (closed.load() || ctx->done()) return endedError();
  return fromErrorCode(ec);
}

asio::awaitable<void> Channel::Impl::keepAlive(std::shared_ptr<Impl> self) {
  for (;;) {
    self->kaTimer.expires_after(self->opt.pingPeriod);
    auto [ec] = co_await self->kaTimer.async_wait(kTuple);
    if (ec || self->closed.load()) co_return;

    // The answer arrives through the reader's control callback; the watchdog closes the
    // channel when it has not come in time.
    self->pongSeen = false;
    // Armed before the ping is sent, so a ping stuck in sending counts too. With the defaults, a
    // silent peer ends the channel about 25 + 10 = 35 seconds after the round began.
    self->pongTimer.expires_after(self->opt.pingTimeout);
    std::weak_ptr<Impl> w = self;
    self->pongTimer.async_wait([w](error_code e) {
      // The flag covers an answer that arrives when the timer has already expired and this handler
      // is queued, too late for cancel() to stop it.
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

void Channel::Impl::onPong() {
  pongSeen = true;
  pongTimer.cancel();
}

asio::awaitable<Status> Channel::Impl::write(std::optional<std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t n = body.size() + (head ? 1 : 0);
  // The head byte counts: a full stream chunk of 65506 bytes plus its type makes exactly 65507.
  // Checking before encryption means a refused message uses up no nonce.
  if (n > MaxChannelPlaintext) co_return fail(std::string(ErrFrameTooLarge));
  if (!co_await writeMu.Lock()) co_return fail(ioError(asio::error::operation_aborted));
  auto unlock = onExit([this] { writeMu.Unlock(); });
  // The channel may have ended while this writer waited for the lock.
  if (closed.load()) co_return fail(endedError());

  // Shrinks only for messages of up to 2048 bytes with their tag; sizes in between keep the
  // buffer, which avoids repeated reallocation.
  if (wbuf.capacity() > kKeepBuffer && n + TagSize <= kKeepBuffer / 4) {
    wbuf.clear();
    wbuf.shrink_to_fit();
  }
  wbuf.resize(n + TagSize);
  std::size_t at = 0;
  if (head) wbuf[at++] = *head;
  if (!body.empty()) std::memcpy(wbuf.data() + at, body.data(), body.size());
  // Encrypts in place, with room for the tag behind the plaintext. The lock stays held until the
  // send is over, so messages leave in nonce order.
  auto sealed = TX.Encrypt({}, std::span<const std::uint8_t>(wbuf.data(), n), std::span<std::uint8_t>(wbuf));
  if (!sealed) co_return fail(sealed.error());

  std::weak_ptr<Impl> w = weak_from_this();
  sendTimer.expires_after(opt.sendTimeout);
  sendTimer.async_wait([w](error_code e) {
    // Ending the channel makes the stalled writeBinary return, and ioError then reports this
    // timeout as the cause.
    if (auto s = w.lock(); s && !e) s->end(wrap("websocket: write: ", ErrTimeout()));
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

// The caller must hold readMu. The returned span points into `rbuf` and becomes invalid with the
// next receive.
asio::awaitable<Result<std::span<std::uint8_t>>> Channel::Impl::receive() {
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

// `out` may be the ciphertext itself, as in readView, or a separate buffer, as in read.
Result<std::size_t> Channel::Impl::open(std::span<const std::uint8_t> ct, std::span<std::uint8_t> out) {
  auto opened = RX.Decrypt({}, ct, out);
  if (!opened) end(opened.error());
  return opened;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Channel::Impl::readView() {
  if (!co_await readMu.Lock()) co_return fail(ioError(asio::error::operation_aborted));
  auto unlock = onExit([this] { readMu.Unlock(); });
  auto ct = co_await receive();
  if (!ct) co_return fail(ct.error());
  auto n = open(*ct, *ct);
  if (!n) co_return fail(n.error());
  co_return std::span<const std::uint8_t>(ct->data(), *n);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Channel::Impl::read() {
  if (!co_await readMu.Lock()) co_return fail(ioError(asio::error::operation_aborted));
  auto unlock = onExit([this] { readMu.Unlock(); });
  auto ct = co_await receive();
  if (!ct) co_return fail(ct.error());
  // Cannot underflow, because receive rejects anything shorter than the tag.
  std::vector<std::uint8_t> out(ct->size() - TagSize);
  auto n = open(*ct, out);
  if (!n) co_return fail(n.error());
  co_return out;
}

Channel& Channel::operator=(Channel&& o) noexcept {
  if (this != &o) {
    // Dropping the pointer alone would not end the old connection, since its keep-alive coroutine
    // holds a reference too.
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
  // This copy keeps the Impl alive if the Channel is moved from or destroyed during the await; the
  // other operations do the same.
  auto self = impl_;
  co_return co_await self->write(std::nullopt, p);
}

// Not a coroutine itself; the caller's bytes must stay valid until the returned operation has
// finished.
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
  // Also fails when an error or the parent context closed the channel earlier.
  if (!impl_->end(ErrCanceled())) return fail(wrap("close: ", ErrClosed()));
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
    // 100000 bytes go out as records of 65506 and 34494; if the second fails, *sent stays at
    // 65506.
    std::size_t n = std::min(MaxStreamChunk, p.size() - done);
    auto st = co_await C.WriteRecord(StreamDataRecord, p.subspan(done, n));
    if (!st) co_return fail(st.error());
    done += n;
    if (sent) *sent = done;
  }
  co_return done;
}

// Receives only when `rec_` is empty, because the next ReadView invalidates the memory it points
// to. The end record is tested before the length check, which would otherwise reject its single
// byte; a data record without data is invalid, so success always leaves bytes to take.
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
  // A 10-byte record read with a 4-byte buffer comes out as 4, 4 and 2 bytes.
  std::size_t n = std::min(p.size(), rec_.size());
  std::memcpy(p.data(), rec_.data(), n);
  rec_ = rec_.subspan(n);
  co_return n;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Stream::ReadView(std::size_t max) {
  if (max == 0) co_return std::span<const std::uint8_t>();
  if (auto st = co_await fill(); !st) co_return fail(st.error());
  auto v = rec_.first(std::min(max, rec_.size()));
  // Advancing `rec_` leaves the bytes in place, so `v` holds until fill receives again.
  rec_ = rec_.subspan(v.size());
  co_return v;
}

asio::awaitable<Status> Stream::CloseWrite() {
  co_return co_await C.WriteRecord(StreamEndRecord, {});
}

}  // namespace t31
