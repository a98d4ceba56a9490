#include "client/spares.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/async.hpp"
#include "base/async_asio.hpp"
#include "base/context_asio.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Spare {
  std::unique_ptr<WsRelayStream> ws;
  Clock::time_point since;  // when its upgrade completed
  std::uint8_t peek = 0;    // the byte the watch peeks at (never consumed)
  bool watching = false;    // the peek is pending
  bool dead = false;        // the peek completed: the service closed it or sent something
  Event* waiter = nullptr;  // a Take waiting for the cancelled peek to end

  tcp::socket& socket() { return beast::get_lowest_layer(*ws).socket(); }
};

// Nothing has arrived on `s` and nothing is buffered above its socket: still as the upgrade left it.
bool quiet(WsRelayStream& ws) {
  auto& sock = beast::get_lowest_layer(ws).socket();
  if (!sock.is_open() || SSL_has_pending(ws.next_layer().native_handle()) != 0) return false;
  error_code ec;
  std::uint8_t b;
  sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);  // the socket does not block
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

struct SpareRelays::Impl : std::enable_shared_from_this<SpareRelays::Impl> {
  Impl(asio::any_io_executor e, Dialer d, SpareOptions o) : ex(std::move(e)), dialer(std::move(d)), opt(o), timer(ex) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  }

  asio::any_io_executor ex;
  Dialer dialer;
  SpareOptions opt;

  // Demand: the openings within the last `burst`, and the peaks (when, openings within `burst`
  // then) of the last `memory`, their counts falling from front to back, so the front is the
  // largest.
  std::deque<Clock::time_point> recent;
  std::deque<std::pair<Clock::time_point, std::size_t>> peaks;
  bool dialFailed = false;  // a spare's dial failed since the last opening: no more until the next
  Clock::duration learnedIdle = Clock::duration::max();  // shorter than the service's own wait limit

  Clock::duration idleLimit() const { return std::min(opt.maxIdle, learnedIdle); }

  // Supply, for one relay address and dial function.
  RelayAddress at;
  std::uint64_t dialGeneration = 0;
  std::deque<std::shared_ptr<Spare>> ready;  // oldest first
  std::size_t dialing = 0;
  std::uint64_t epoch = 0;  // a dial of an earlier epoch was stopped by Close: its spare is closed
  Ctx ctx;                  // the dials' context, ended by Close
  CancelFunc cancel;

  asio::steady_timer timer;  // wakes the tender at the next expiry
  bool tending = false;

  std::atomic<std::size_t> readyCount{0}, dialingCount{0};
  std::atomic<std::uint64_t> made{0}, taken{0}, dead{0}, expired{0}, fallbacks{0};

  void counted() {
    readyCount.store(ready.size());
    dialingCount.store(dialing);
  }

  // The number of spares demand asks for at `now`.
  std::size_t target(Clock::time_point now) {
    while (!peaks.empty() && now - peaks.front().first >= opt.memory) peaks.pop_front();
    return peaks.empty() ? 0 : peaks.front().second;
  }

  void noteOpening(Clock::time_point now) {
    while (!recent.empty() && now - recent.front() >= opt.burst) recent.pop_front();
    recent.push_back(now);
    std::size_t n = std::min(recent.size(), opt.most);
    dialFailed = false;
    if (n == 0) return;  // no spares at all
    while (!peaks.empty() && peaks.back().second <= n) peaks.pop_back();
    peaks.emplace_back(now, n);
  }

  void closeSpare(Spare& s) {
    if (s.ws) CloseRelayTransport(*s.ws);  // ends its peek
  }

  void closeAll() {
    auto all = std::exchange(ready, {});
    for (auto& s : all) closeSpare(*s);
  }

  // Forgets the spares and the dials under way.
  void retire() {
    closeAll();
    ++epoch;
    dialing = 0;
    cancel();
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    counted();
  }

  void close() {
    retire();
    recent.clear();
    peaks.clear();
    learnedIdle = Clock::duration::max();
    timer.cancel();
  }

  // Closes what is too old or more than demand asks for and dials what is missing.
  void adjust() {
    auto now = Clock::now();
    while (!ready.empty() && now - ready.front()->since >= idleLimit()) {
      closeSpare(*ready.front());
      ready.pop_front();
      ++expired;
    }
    // A service that drops connections sooner than minIdle leaves nothing worth keeping. What was
    // learnt lasts while demand does: after a quiet spell the service gets another chance.
    std::size_t want = target(now);
    if (peaks.empty()) learnedIdle = Clock::duration::max();
    if (learnedIdle < opt.minIdle) want = 0;
    while (ready.size() > want) {
      closeSpare(*ready.front());
      ready.pop_front();
      ++expired;
    }
    while (!dialFailed && ready.size() + dialing < want) {
      ++dialing;
      asio::co_spawn(ex, dial(shared_from_this(), epoch, ctx), asio::detached);
    }
    counted();
  }

  // adjust(), and a tender that does it again whenever something changes by itself.
  void tend() {
    adjust();
    if (tending) {
      timer.cancel();  // the next change may have come nearer
    } else if (nextChange()) {
      tending = true;
      asio::co_spawn(ex, tender(shared_from_this()), asio::detached);
    }
  }

  // The next moment something changes by itself: a spare's expiry or the end of the front peak.
  std::optional<Clock::time_point> nextChange() const {
    std::optional<Clock::time_point> next;
    if (!ready.empty()) next = ready.front()->since + idleLimit();
    if (!peaks.empty()) {
      auto end = peaks.front().first + opt.memory;
      if (!next || end < *next) next = end;
    }
    return next;
  }

  static asio::awaitable<void> tender(std::shared_ptr<Impl> self) {
    while (auto next = self->nextChange()) {
      self->timer.expires_at(*next);
      co_await self->timer.async_wait(kTuple);
      self->adjust();
    }
    self->tending = false;
  }

  static asio::awaitable<void> dial(std::shared_ptr<Impl> self, std::uint64_t epoch, Ctx ctx) {
    if (epoch != self->epoch) co_return;  // closed before it started (the client may be gone)
    auto [dctx, dcancel] = WithTimeout(ctx, self->opt.dialTimeout, self->ex);
    auto ws = co_await DialRelayTransport(self->dialer, dctx, self->at);
    dcancel();
    if (epoch != self->epoch) {
      if (ws) CloseRelayTransport(**ws);
      co_return;
    }
    --self->dialing;
    if (!ws) {
      self->dialFailed = true;  // no dialing in a loop against a service that cannot be reached
      self->counted();
      co_return;
    }
    if (!quiet(**ws)) {  // closed as soon as it was made
      CloseRelayTransport(**ws);
      ++self->dead;
      self->dialFailed = true;
      self->counted();
      co_return;
    }
    auto s = std::make_shared<Spare>();
    s->ws = std::move(*ws);
    s->since = Clock::now();
    ++self->made;
    self->ready.push_back(s);
    self->watch(s);
    self->tend();
  }

  void watch(const std::shared_ptr<Spare>& s) {
    s->watching = true;
    s->socket().async_receive(asio::buffer(&s->peek, 1), tcp::socket::message_peek,
                              [self = shared_from_this(), s](error_code ec, std::size_t) {
                                s->watching = false;
                                if (ec != asio::error::operation_aborted) s->dead = true;
                                if (s->waiter) {
                                  s->waiter->Set();
                                  return;
                                }
                                if (s->dead) self->drop(s);
                              });
  }

  // A spare the service closed while it waited. Its age tells how long the service lets one
  // wait: later spares are closed here a quarter earlier, before the service's close can cross a
  // relay's message 1 on the way.
  void drop(const std::shared_ptr<Spare>& s) {
    auto it = std::find(ready.begin(), ready.end(), s);
    if (it == ready.end()) return;  // already retired
    ready.erase(it);
    closeSpare(*s);
    ++dead;
    const auto lived = Clock::now() - s->since;
    learnedIdle = std::min(learnedIdle, lived - lived / 4);
    tend();
  }

  asio::awaitable<std::unique_ptr<WsRelayStream>> take(RelayAddress want) {
    auto self = shared_from_this();
    auto now = Clock::now();
    noteOpening(now);
    if (want != at || dialer.DialGeneration() != dialGeneration) {
      retire();
      at = std::move(want);
      dialGeneration = dialer.DialGeneration();
    }
    std::unique_ptr<WsRelayStream> got;
    while (!got && !ready.empty()) {
      // The newest: the least likely to have been closed by the service meanwhile.
      auto s = ready.back();
      ready.pop_back();
      counted();
      if (s->watching) {
        Event peekEnded;
        s->waiter = &peekEnded;
        error_code ec;
        s->socket().cancel(ec);
        co_await peekEnded.Wait();
        s->waiter = nullptr;
      }
      const bool gone = s->dead || !quiet(*s->ws);
      if (gone || Clock::now() - s->since >= idleLimit()) {
        closeSpare(*s);
        ++(gone ? dead : expired);
        continue;
      }
      got = std::move(s->ws);
      ++taken;
    }
    // Without a spare the caller dials now: the pool waits for that (Refill) rather than add its
    // own handshakes to the caller's.
    if (got) tend();
    co_return got;
  }
};

SpareRelays::SpareRelays(asio::any_io_executor ex, Dialer dialer, SpareOptions opt)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(dialer), opt)) {}

SpareRelays::~SpareRelays() { impl_->close(); }

void SpareRelays::Configure(SpareOptions opt) {
  impl_->close();
  impl_->opt = opt;
}

asio::awaitable<std::unique_ptr<WsRelayStream>> SpareRelays::Take(RelayAddress at) {
  auto self = impl_;
  co_return co_await self->take(std::move(at));
}

void SpareRelays::Refill() { impl_->tend(); }

void SpareRelays::CountFallback() { ++impl_->fallbacks; }

void SpareRelays::Close() { impl_->close(); }

std::size_t SpareRelays::Ready() const { return impl_->readyCount.load(); }
std::size_t SpareRelays::Dialing() const { return impl_->dialingCount.load(); }

SpareCounts SpareRelays::Counts() const {
  return {impl_->made.load(), impl_->taken.load(), impl_->dead.load(), impl_->expired.load(), impl_->fallbacks.load()};
}

}  // namespace t31
