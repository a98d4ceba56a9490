/*
 * Serves relays: a WebSocket on a path such as /42/data carries a Noise handshake and then an
 * encrypted channel, through which one TCP or UDP target is reached. serve() keeps a fixed order:
 * accept, message 1 with the relay request, message 2, "open", the checks in refusal(), the dial,
 * "ready", then relayTCP() or relayUDP() until the end, and last the traffic count. Relays runs
 * the built-in targets on a thread of their own, while connections run on the server's executor.
 * Connections share their state through Shared, which each of them keeps alive.
 */
#include "service/relay.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include "base/async_asio.hpp"
#include "base/base64.hpp"
#include "base/scope.hpp"
#include "protocol/channel_websocket.hpp"
#include "protocol/limits.hpp"
#include "protocol/records.hpp"
#include "service/log.hpp"
#include "service/relay_switches.hpp"
#include "service/switches.hpp"

namespace t31::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Caps what a peer can make us buffer before it has proved any key.
constexpr std::size_t kHandshakeReadLimit = 16384;
constexpr auto kHandshakeTimeout = std::chrono::seconds(20);
constexpr auto kOpenTimeout = std::chrono::seconds(20);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::string_view kVersion = "T31/1";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view textOf(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Closes `ch` after `d` unless cancelled first.
struct Deadline {
  // The wait handler can run after this object is gone, so it holds its own copy of close and does
  // not touch the Deadline. A cancelled wait completes with an error and closes nothing.
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d, CancelFunc close) : t(ex, d) {
    t.async_wait([close](error_code ec) {
      if (!ec) close();
    });
  }
  ~Deadline() { t.cancel(); }
  asio::steady_timer t;
};

// Keeps reading (so that pings are answered and the peer's close is seen) until the channel ends
// or `d` passes.
asio::awaitable<void> drain(Channel& ch, std::chrono::steady_clock::duration d) {
  Deadline dl(co_await asio::this_coro::executor, d, ch.Closer());
  while (co_await ch.Read()) {
  }
}

// Copies both directions at once. Either may end first: the end record becomes a FIN to the
// target, and the target's FIN becomes CloseWrite(), while the other direction goes on. up and
// down count only bytes that were passed on.
asio::awaitable<void> relayTCP(Channel& ch, tcp::socket& sock, std::uint64_t& up, std::uint64_t& down) {
  Stream st(ch);
  auto toTarget = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    error_code ig;
    for (;;) {
      auto n = co_await st.Read(buf);
      if (!n) {
        if (n.error().is(ErrEndOfStream())) {
          sock.shutdown(tcp::socket::shutdown_send, ig);
        } else {
          // Without the end record the upload was cut: the target gets RST, never a FIN that
          // would pass for its end.
          sock.set_option(tcp::socket::linger(true, 0), ig);
          // Also fails the pending read in fromTarget, which then closes the channel.
          sock.close(ig);
        }
        co_return;
      }
      auto [ec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *n), kTuple);
      if (ec) {
        (void)ch.Close();
        co_return;
      }
      up += *n;
    }
  };
  auto fromTarget = [&]() -> asio::awaitable<void> {
    // Sized so that no read hands st.Write() more than MaxStreamChunk bytes.
    std::vector<std::uint8_t> buf(MaxStreamChunk);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        if (ec == asio::error::eof) {
          if (!co_await st.CloseWrite()) (void)ch.Close();
        } else {
          (void)ch.Close();
        }
        co_return;
      }
      if (!co_await st.Write(std::span<const std::uint8_t>(buf.data(), n))) co_return;
      down += n;
    }
  };
  // Waits for both loops; a normal return of one does not stop the other.
  co_await (toTarget() && fromTarget());
}

// One channel message is one datagram, in both directions. UDP has no end of its own, so the relay
// ends when the channel ends, a call fails or nothing has passed either way for `idle`.
asio::awaitable<void> relayUDP(Channel& ch, udp::socket& sock, std::chrono::seconds idle, std::uint64_t& up,
                               std::uint64_t& down) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(ex);
  auto last = std::chrono::steady_clock::now();
  bool finished = false;
  // The && below waits for all three loops, so the first to leave has to wake the others: closing
  // the channel and the socket and cancelling the timer fails what they wait for. The flag makes
  // the later calls do nothing.
  auto finish = [&] {
    if (finished) return;
    finished = true;
    error_code ig;
    (void)ch.Close();
    sock.close(ig);
    watchdog.cancel();
  };
  auto toTarget = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await ch.Read();
      if (!m) break;
      last = std::chrono::steady_clock::now();
      auto [ec, n] = co_await sock.async_send(asio::buffer(*m), kTuple);
      // A connected UDP socket reports an ICMP error for an earlier datagram on a later call, so a
      // refusal here does not end the relay; the target may start listening later.
      if (ec && ec != asio::error::connection_refused) break;
      up += m->size();
    }
    finish();
  };
  auto fromTarget = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
      if (ec == asio::error::connection_refused) continue;  // an ICMP error for an earlier datagram
      // A datagram cannot be split over two messages and stay one datagram, so one too long for
      // the channel ends the relay.
      if (ec || n > MaxChannelPlaintext) break;
      last = std::chrono::steady_clock::now();
      if (!co_await ch.Write(std::span<const std::uint8_t>(buf.data(), n))) break;
      down += n;
    }
    finish();
  };
  auto idleWatch = [&]() -> asio::awaitable<void> {
    while (!finished) {
      // Traffic only moves `last` and leaves the timer alone. With an idle time of 60 s and a
      // datagram at 40 s, the timer fires at 60 s, finds that 100 s is not reached and sleeps
      // until then.
      watchdog.expires_at(last + idle);
      auto [ec] = co_await watchdog.async_wait(kTuple);
      if (ec) break;
      if (std::chrono::steady_clock::now() >= last + idle) break;
    }
    finish();
  };
  co_await (toTarget() && fromTarget() && idleWatch());
}

}  // namespace

struct Relays::Shared {
  Shared(Store& st, KeyPair k) : store(st), key(std::move(k)) {}
  Store& store;
  KeyPair key;
  std::shared_ptr<TargetMap> map;
  std::filesystem::path control;
  // Held as a count of nanoseconds so that it can be atomic and change while connections run.
  std::atomic<std::int64_t> waitLimit{std::chrono::nanoseconds(kRelayWaitLimit).count()};
  // `waiting` goes up and down; the others only grow.
  std::atomic<std::uint64_t> upgraded{0}, waiting{0}, requests{0}, ready{0}, closedWaiting{0}, misordered{0};

  // Why a relay for `rr` is refused, or empty when it may open.
  std::string refusal(const std::optional<Account>& acct, const RelayRequest& rr, const RelaySwitches& sw) {
    // The first check that fails gives the reason, so the order decides what the client is told.
    // This one must stay ahead of those that read *acct.
    if (!acct) return std::string(kRelaySessionInvalid);
    if (!sw.refuse.empty()) return sw.refuse;
    auto api = Switches::Load(control);
    if (!api.serviceError.empty()) return api.serviceError;
    if (!acct->figures.ServiceError.empty()) return acct->figures.ServiceError;
    // A limit of 0 means no limit. With a limit of 1000, a use of 1000 is already refused.
    if (acct->figures.TrafficLimit > 0 && acct->figures.TrafficUsed >= acct->figures.TrafficLimit) {
      return std::string(kTrafficUsedUp);
    }
    if (!store.HasExit(rr.ProxyID)) return std::string(kRelayNoExit);
    if (rr.Network != "tcp" && rr.Network != "udp") return std::string(kRelayBadNetwork);
    if (sw.ipv6Unreachable && rr.Target.starts_with("[")) return std::string(kRelayNoTarget);
    if (!map->Lookup(rr.Network, rr.Target)) return std::string(kRelayNoTarget);
    return {};
  }

  // Until the channel exists, a failure just drops the connection; after "open", the reason for a
  // refusal is sent through the channel. The arguments are taken by value, so the coroutine owns
  // them across its waits.
  static asio::awaitable<void> serve(std::shared_ptr<Shared> self, std::unique_ptr<ServerTls> tls, HttpRequest req,
                                     beast::flat_buffer leftover) {
    const std::int64_t uid = PathUser(std::string_view(req.target().data(), req.target().size()));
    if (uid == 0 || leftover.size() != 0) co_return;  // nothing may follow the upgrade request unasked
    auto ex = tls->get_executor();
    auto ws = std::make_unique<WsTlsStream>(std::move(*tls));
    auto& lowest = beast::get_lowest_layer(*ws);
    lowest.expires_after(kHandshakeTimeout);
    ws->read_message_max(kHandshakeReadLimit);
    if (auto [ec] = co_await ws->async_accept(req, kTuple); ec) co_return;
    ++self->upgraded;

    // Message 1 must come within the wait limit; a WebSocket that waits longer is closed, as a
    // server that drops idle connections would.
    beast::flat_buffer in;
    {
      const auto limit = std::chrono::nanoseconds(self->waitLimit.load());
      const auto since = std::chrono::steady_clock::now();
      // Replaces the handshake deadline for this one read; that deadline is set anew once message
      // 1 is in.
      lowest.expires_after(limit);
      ++self->waiting;
      auto [ec, n] = co_await ws->async_read(in, kTuple);
      --self->waiting;
      // Only a wait that ran out is counted and logged; a client that leaves earlier ends quietly
      // below.
      if (ec == beast::error::timeout) {
        ++self->closedWaiting;
        Log("relay: closed a WebSocket that waited " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()) +
            " ms for message 1");
        co_return;
      }
      if (ec) co_return;
      if (!ws->got_binary()) {
        ++self->misordered;
        co_return;
      }
      lowest.expires_after(kHandshakeTimeout);
    }
    // The user ID from the path goes into the prologue, so a message 1 made for another ID fails
    // in ReadMessage(). With the IK pattern, message 1 also carries the client's static key, which
    // is compared with the account's key below.
    auto hs = Handshake(false, Pattern::IK, self->key, {}, "tunnel/" + std::to_string(uid));
    if (!hs) co_return;
    auto data = in.data();
    auto p1 = hs->ReadMessage({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!p1) {
      Log("relay: handshake message 1 refused: " + p1.error().text());
      co_return;
    }
    auto rr = Unmarshal<RelayRequest>(textOf(*p1));
    // The plaintext holds the session token, so it is wiped as soon as it is parsed.
    OPENSSL_cleanse(p1->data(), p1->size());
    if (!rr) {
      Log("relay: bad relay request");
      co_return;
    }
    ++self->requests;
    auto acct = self->store.SessionAccount(rr->Token);
    // A token without an account passes this check: the handshake completes, and refusal() then
    // gives kRelaySessionInvalid, so the client learns the reason through the channel.
    if (acct && (acct->userID != uid || acct->publicKey != Base64Encode(hs->PeerStatic()))) {
      // The initiator did not prove the account's key: no second message, nothing confirmed.
      Log("relay: the static key or user ID does not match the session of user " + std::to_string(acct->userID));
      co_return;
    }

    // Loaded anew for each relay, so a changed switch applies from the next one on.
    auto sw = RelaySwitches::Load(self->control);
    if (sw.textFrame) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(kVersion.data(), kVersion.size()), kTuple);
      co_return;
    }
    auto msg2 = hs->WriteMessage(bytesOf(sw.version.empty() ? kVersion : std::string_view(sw.version)));
    if (!msg2) co_return;
    if (sw.textNoise) {
      // A leading 0xFF makes sure the text is not UTF-8 whatever the handshake bytes are.
      msg2->insert(msg2->begin(), 0xFF);
      ws->text(true);
      co_await ws->async_write(asio::buffer(*msg2), kTuple);
      co_return;
    }
    ws->binary(true);
    if (auto [ec, n] = co_await ws->async_write(asio::buffer(*msg2), kTuple); ec) co_return;
    auto ciphers = hs->Split();
    if (!ciphers) co_return;

    Channel ch = NewChannel(Context::Background(), std::move(ws), std::move(ciphers->TX), std::move(ciphers->RX));
    // Declared outside the block so that the result outlives the deadline, which ends with the
    // block.
    std::optional<Result<std::vector<std::uint8_t>>> open;
    {
      Deadline dl(ex, kOpenTimeout, ch.Closer());
      open = co_await ch.Read();
    }
    if (!*open) co_return;
    if (textOf(**open) != "open") {
      ++self->misordered;
      co_return;
    }
    if (sw.ignoreOpen) {
      // Reads on without an answer until the channel ends.
      while (co_await ch.Read()) {
      }
      co_return;
    }

    // These checks run at "open", but with the account as it was read after message 1.
    std::string why = self->refusal(acct, *rr, sw);
    std::optional<tcp::socket> tsock;
    std::optional<udp::socket> usock;
    if (why.empty()) {
      auto at = *self->map->Lookup(rr->Network, rr->Target);
      error_code ec;
      if (rr->Network == "tcp") {
        tsock.emplace(ex);
        // Closing the socket fails the pending connect, and that error becomes kRelayNoTarget
        // below.
        Deadline dl(ex, kDialTimeout, [&] {
          error_code ig;
          tsock->close(ig);
        });
        std::tie(ec) = co_await tsock->async_connect(at, kTuple);
        if (!ec) tsock->set_option(tcp::no_delay(true), ec);
      } else {
        usock.emplace(ex);
        usock->open(at.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
        // For UDP this sends nothing. It fixes the peer, so datagrams from other addresses are not
        // received and ICMP errors are reported; a target that nobody listens on still gets as far
        // as "ready".
        if (!ec) usock->connect(udp::endpoint(at.address(), at.port()), ec);
      }
      if (ec) why = std::string(kRelayNoTarget);
    }
    if (!why.empty()) {
      Log("relay refused for user " + std::to_string(uid) + ": " + why);
      // Keeps the channel up for up to kDrainTimeout so that the reason can arrive before the
      // connection goes.
      if (co_await ch.Write(why)) co_await drain(ch, kDrainTimeout);
      co_return;
    }
    // The relay counts as one of the account's active connections from its "ready" on.
    auto relays = self->store.Active();
    // Runs on every way out from here, so a relay whose "ready" cannot be written is taken off the
    // count as well.
    auto active = onExit([relays, uid] { relays->Closed(uid); });
    relays->Opened(uid);
    if (!co_await ch.Write(std::string_view("ready"))) co_return;
    ++self->ready;

    std::uint64_t up = 0, down = 0;
    if (tsock) {
      co_await relayTCP(ch, *tsock, up, down);
    } else {
      co_await relayUDP(ch, *usock, UDPIdleTimeout(rr->Target), up, down);
    }
    (void)ch.Close();
    // Reported once, after both directions have ended, so the totals no longer change.
    self->store.AddTraffic(uid, static_cast<std::int64_t>(up + down));
  }
};

// Takes the user ID from a path of the form /<digits>/data, or gives 0 when it has another form.
// For /42/data the size is 8, so the digits are the 8 - 6 = 2 characters after the first slash.
std::int64_t Relays::PathUser(std::string_view target) {
  if (target.size() < 7 || target.front() != '/' || !target.ends_with("/data")) return 0;
  std::string_view digits = target.substr(1, target.size() - 6);
  // 18 digits stay below the limit of int64, so the sum below cannot overflow. A leading zero is
  // refused, which gives each ID one spelling and keeps 0 free to mean no match.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return 0;
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The work guard keeps run() from returning while the targets have nothing to do. io comes first,
// so it is built before the guard and the thread and destroyed after them.
struct Relays::TargetThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

Result<std::unique_ptr<Relays>> Relays::Start(Store& store, KeyPair staticKey,
                                              const std::filesystem::path& stateDir, std::filesystem::path control) {
  std::unique_ptr<Relays> r(new Relays());
  r->s_ = std::make_shared<Shared>(store, std::move(staticKey));
  r->s_->map = r->map_;
  // Must copy, as the path is moved into Targets::Start() below.
  r->s_->control = control;
  r->targetThread_ = std::make_unique<TargetThread>();
  auto t = Targets::Start(r->targetThread_->io.get_executor(), stateDir, std::move(control), *r->map_);
  // The thread has not started yet, so the destructor's Stop() finds nothing to join.
  if (!t) return fail(t.error());
  r->builtins_ = std::move(*t);
  // The raw pointer stays valid because Stop() joins the thread before it frees the TargetThread.
  r->targetThread_->thread = std::thread([tt = r->targetThread_.get()] { tt->io.run(); });
  return r;
}

Relays::~Relays() { Stop(); }

void Relays::Stop() {
  auto* tt = targetThread_.get();
  // True when Start() failed before the thread ran, and on a second Stop(), when both pointers are
  // already empty.
  if (!tt || !tt->thread.joinable()) {
    if (builtins_) builtins_->Stop();
    return;
  }
  // The targets' objects belong to their thread: stop them there, let the thread finish, and
  // only then destroy what is left (connections in progress end with their io_context).
  asio::post(tt->io, [this] { builtins_->Stop(); });
  // Without the guard run() would still go on while a target has a pending operation, hence the
  // stop() posted next. One thread runs the posted calls in order, so builtins_ stops first.
  tt->work.reset();
  asio::post(tt->io, [tt] { tt->io.stop(); });
  tt->thread.join();
  // Goes before the TargetThread, whose io_context its objects use.
  builtins_.reset();
  targetThread_.reset();
}

// serve() reads the limit once as its wait begins, so a WebSocket already waiting keeps the old
// one.
void Relays::SetWaitLimit(std::chrono::steady_clock::duration d) {
  s_->waitLimit.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The counters are read one by one, so under load they need not all belong to the same moment.
RelayCounts Relays::Counts() const {
  return {s_->upgraded.load(), s_->waiting.load(), s_->requests.load(),
          s_->ready.load(),    s_->closedWaiting.load(), s_->misordered.load()};
}

void Relays::Attach(HttpsServer& server) {
  // The handler keeps its own shared_ptr, so relays in progress can outlive the Relays object.
  auto s = s_;
  // The same PathUser() that serve() calls, so a path accepted here yields a user ID there.
  server.OnUpgrade([](std::string_view target) { return PathUser(target) != 0; },
                   [s](std::unique_ptr<ServerTls> tls, HttpRequest req, beast::flat_buffer leftover) {
                     return Shared::serve(s, std::move(tls), std::move(req), std::move(leftover));
                   });
}

}  // namespace t31::service
