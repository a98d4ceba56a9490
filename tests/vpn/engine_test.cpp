// The engine on an in-memory link: the application's packets are injected, relays are opened by a
// scripted opener whose channels end at a test "exit" over loopback WebSockets, and the account
// monitor polls a scripted account source.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "netstack/memory_link.hpp"
#include "netstack/tcp_conn.hpp"
#include "protocol/channel_websocket.hpp"
#include "test_packets.hpp"
#include "tests/support/keyed_cipher.hpp"
#include "tests/vpn/engine_test_access.hpp"
#include "vpn/engine.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace netstack;
using namespace netstack::testing;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The exit's end of one relay.
struct Exit {
  std::string network, target;
  Channel ch;
};

// The application's side of one TCP connection over the memory link.
struct App {
  Endpoint src, dst;
  std::uint32_t seq = 1000, ack = 0;
  Tcp seg(std::uint8_t flags, Bytes payload = {}) const { return Tcp{src, dst, seq, ack, flags, 65535, {}, std::move(payload)}; }
};

struct Sent {
  IpPacket ip;
  TcpSegment tcp;
  Bytes raw;
  bool ok = false;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::New(io.get_executor(), "https://127.0.0.1:9", std::string(43, 'A') + "=");
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    AccountStatus signedIn;
    signedIn.ConcurrencyLimit = 10;
    signedIn.VIP = 1;
    signedIn.ConcurrencyActive = 3;
    signedIn.TrafficUsed = 77;
    client->UpdateAccount(signedIn);
    hooks.relay = [this](Ctx ctx, std::string network, std::string target) { return Open(ctx, network, target); };
    hooks.account = [this](Ctx) -> asio::awaitable<Result<AccountStatus>> {
      ++polls;
      if (poll) co_return poll();
      co_return fail("service unreachable");
    };
    hooks.pollPeriod = 1h;  // tests that watch the monitor shorten it
  }
  // The sign-in's relay limit and VIP level, as the engine reads them at Start.
  void SignedInWith(std::int64_t concurrencyLimit, std::optional<std::int64_t> vip = std::nullopt) {
    AccountStatus a = client->Session();
    a.ConcurrencyLimit = concurrencyLimit;
    if (vip) a.VIP = *vip;
    client->UpdateAccount(a);
  }
  void TearDown() override {
    if (vpn) Run(vpn->Close());
    for (auto& e : exits) (void)e.ch.Close();
    exits.clear();
    vpn.reset();
    io.restart();
    io.run_for(20ms);
  }

  void StartEngine() {
    auto v = VPN::Start(io.get_executor(), Context::Background(), *client, link, hooks);
    ASSERT_TRUE(v) << v.error().text();
    vpn = *v;
    Pump();
  }

  // The scripted relay opener: refuse, wait for the flow to end, or hand out a channel whose
  // other end the test drives as the exit.
  asio::awaitable<Result<Channel>> Open(Ctx ctx, std::string network, std::string target) {
    ++opened;
    if (refuse) co_return fail(*refuse);
    if (hang) {
      // Held until the test lets this opening fail (Release), or the flow ends. It sleeps until
      // one of them happens: an opening that woke to look, as a short timer does, keeps the loop
      // from ever going idle once dozens are held, and on a slow event loop (Wine's) Pump() then
      // never returns.
      int me = opened - 1;
      Registration ended = ctx->onCancel([this] { asio::post(io, [this] { heldWake.Notify(); }); });
      while (released <= me && !ctx->done()) co_await heldWake.Wait(Clock::time_point::max());
      if (ctx->done()) co_return fail(*ctx->err());
      co_return fail("relay refused");
    }
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto cli = std::make_unique<WsPlainStream>(io);
    auto peer = std::make_unique<WsPlainStream>(io);
    auto [cec] = co_await beast::get_lowest_layer(*cli).socket().async_connect(acc.local_endpoint(), kTuple);
    auto [aec, s] = co_await acc.async_accept(kTuple);
    if (cec || aec) co_return fail("loopback connect failed");
    beast::get_lowest_layer(*peer).socket() = std::move(s);
    // Both ends of the WebSocket handshake at once; the accepting side ends before this frame.
    bool acceptEnded = false, accepted = false;
    Signal acceptDone;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [e] = co_await peer->async_accept(kTuple);
      accepted = !e;
      acceptEnded = true;
      acceptDone.Notify();
    }, asio::detached);
    auto [hec] = co_await cli->async_handshake("127.0.0.1", "/1/data", kTuple);
    if (hec) beast::get_lowest_layer(*cli).close();
    while (!acceptEnded) co_await acceptDone.Wait(Clock::time_point::max());
    if (hec || !accepted) co_return fail("loopback handshake failed");
    exits.push_back({network, target, NewChannel(Context::Background(), std::move(peer), Keyed(exitKey), Keyed(1))});
    co_return NewChannel(ctx, std::move(cli), Keyed(1), Keyed(2));
  }

  // Runs the loop until it has nothing ready. Work that keeps re-arming itself would make that
  // never: it fails the test after a while instead of hanging it.
  void Pump() {
    io.restart();
    auto end = Clock::now() + 20s;
    while (io.poll() > 0) {
      if (Clock::now() > end) {
        ADD_FAILURE() << "the event loop never went idle";
        return;
      }
    }
  }
  // Lets the held openings up to `n` fail.
  void Release(int n) {
    released = n;
    heldWake.Notify();
  }
  // Runs the loop until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit = 5s) {
    auto end = Clock::now() + limit;
    io.restart();
    while (!done() && Clock::now() < end) io.run_one_for(10ms);
    return done();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    std::optional<T> r;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { r.emplace(co_await std::move(a)); }, asio::detached);
    EXPECT_TRUE(RunUntil([&] { return r.has_value(); }, 20s));
    return std::move(*r);
  }
  void Run(asio::awaitable<void> a) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await std::move(a); done = true; }, asio::detached);
    EXPECT_TRUE(RunUntil([&] { return done; }, 20s));
  }

  std::vector<Sent> Drain() {
    std::vector<Sent> v;
    Bytes p;
    while (link->Take(p)) {
      Sent s;
      s.raw = p;
      s.ok = ParseIp(s.raw, s.ip) == Verdict::Ok;
      if (s.ok && s.ip.proto == kProtoTCP) s.ok = ParseTcp(s.ip.payload, s.tcp);
      v.push_back(std::move(s));
    }
    return v;
  }
  void Send(const Bytes& p) {
    link->Inject(p);
    Pump();
  }
  // Three-way handshake; true when the stack answered the SYN.
  bool Connect(App& app) {
    auto syn = app.seg(kSYN);
    syn.ack = 0;
    Send(syn.Build());
    const Sent* synAck = nullptr;
    auto out = Drain();  // packets for other connections are dropped here, as a lossy link would
    for (auto& o : out) {
      if (o.ok && o.ip.proto == kProtoTCP && o.tcp.dstPort == app.src.port && o.tcp.flags == (kSYN | kACK)) synAck = &o;
    }
    if (!synAck) return false;
    app.seq += 1;
    app.ack = synAck->tcp.seq + 1;
    Send(app.seg(kACK).Build());
    return true;
  }
  void AppSend(App& app, const Bytes& d, std::uint8_t extra = 0) {
    Send(app.seg(kACK | extra, d).Build());
    app.seq += static_cast<std::uint32_t>(d.size()) + ((extra & kFIN) ? 1 : 0);
  }
  // Collects what the stack sends to `app` (acknowledging it) until FIN or RST or the time is up.
  struct Received {
    Bytes data;
    bool fin = false, rst = false;
  };
  Received AppReceive(App& app, std::size_t want, Clock::duration limit = 5s) {
    Received r;
    RunUntil([&] {
      for (auto& s : Drain()) {
        if (!s.ok || s.ip.proto != kProtoTCP || s.tcp.dstPort != app.src.port) continue;
        if (s.tcp.flags & kRST) r.rst = true;
        if (!s.tcp.payload.empty() && s.tcp.seq == app.ack) {
          r.data.insert(r.data.end(), s.tcp.payload.begin(), s.tcp.payload.end());
          app.ack += static_cast<std::uint32_t>(s.tcp.payload.size());
        }
        if ((s.tcp.flags & kFIN) && s.tcp.seq + s.tcp.payload.size() == app.ack) {
          r.fin = true;
          app.ack += 1;
        }
        Send(app.seg(kACK).Build());
      }
      return r.rst || r.fin || r.data.size() >= want;
    }, limit);
    return r;
  }
  App AppTo(IpAddr dst, std::uint16_t dport, std::uint16_t sport = 40000) {
    return App{{V4(10, 9, 0, 2), sport}, {dst, dport}};
  }

  asio::io_context io;
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>(1500);
  std::unique_ptr<Client> client;
  EngineHooks hooks;
  std::shared_ptr<VPN> vpn;
  std::deque<Exit> exits;
  std::optional<std::string> refuse;
  bool hang = false;
  std::uint8_t exitKey = 2;  // what the exit encrypts with: anything but 2 does not decrypt
  int released = 0;
  Signal heldWake;  // wakes the held openings
  int opened = 0;
  int polls = 0;
  std::function<Result<AccountStatus>()> poll;
};

TEST(RelayLimit, ConcurrencyLimitOrVipLevel) {
  struct Case {
    std::int64_t concurrency, vip;
    int want;
  } cases[] = {
      {0, 2, 256}, {6000, 6, 5120}, {10, 0, 10}, {10, 6, 10}, {10, 9, 10}, {0, 7, 0},
      {5120, 0, 5120}, {5121, 1, 128}, {-5, 0, 64}, {0, -1, 0}, {1, 5, 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(relayLimit(c.concurrency, c.vip), c.want) << c.concurrency << "/" << c.vip;
  }
}

TEST_F(Engine, InvalidVipLevelFailsStartAndClosesTheDevice) {
  SignedInWith(0, 7);
  auto v = VPN::Start(io.get_executor(), Context::Background(), *client, link, hooks);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "服务器返回无效 VIP 等级");
  EXPECT_FALSE(link->TryRead(std::span<std::uint8_t>()));  // closed
}

TEST_F(Engine, CapacityRefusalAtTheLimit) {
  SignedInWith(64);
  hang = true;
  StartEngine();
  EXPECT_EQ(vpn->RelayLimit(), 64);
  std::vector<App> apps;
  for (int i = 0; i < 65; ++i) {
    apps.push_back(AppTo(V4(1, 2, 3, 4), 443, static_cast<std::uint16_t>(42000 + i)));
    ASSERT_TRUE(Connect(apps.back()));
  }
  auto refused = AppReceive(apps.back(), 1, 1s);
  EXPECT_TRUE(refused.rst);
  EXPECT_FALSE(refused.fin);
  auto st = vpn->FailureStats();
  EXPECT_EQ(st.Capacity, 1u);
  EXPECT_EQ(st.TCP4 + st.TCP6 + st.UDP4 + st.UDP6, 0u);
  EXPECT_EQ(vpn->Failures.load(), 1u);
  EXPECT_EQ(st.Last, "capacity : 本机并发隧道已满（64）");
  EXPECT_EQ(vpn->SlotsInUse(), 64);
  EXPECT_EQ(opened, 64);
}

TEST_F(Engine, FailureClassesByTargetFamily) {
  StartEngine();
  struct Case {
    Network net;
    std::string_view network, address;
    std::uint64_t FailureStats::*counter;
  } cases[] = {
      {Network::TCP, "tcp", "[2001:db8::1]:443", &FailureStats::TCP6},
      {Network::TCP, "tcp", "[::ffff:1.2.3.4]:80", &FailureStats::TCP4},
      {Network::TCP, "tcp", "1.2.3.4:80", &FailureStats::TCP4},
      {Network::UDP, "udp", "[2606:4700:4700::1111]:53", &FailureStats::UDP6},
      {Network::UDP, "udp", "8.8.8.8:53", &FailureStats::UDP4},
      {Network::UDP, "udp", "[2001:db8::1]:0", &FailureStats::UDP6},
  };
  std::uint64_t n = 0;
  for (auto& c : cases) {
    auto before = vpn->FailureStats();
    auto target = ParseEndpoint(c.address);
    ASSERT_TRUE(target) << c.address;
    VPN::TestAccess::failed(*vpn, c.net, *target, Error("boom"));
    auto after = vpn->FailureStats();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.network << " " << c.address;
    EXPECT_EQ(after.TCP4 + after.TCP6 + after.UDP4 + after.UDP6 + after.Capacity, ++n);
    EXPECT_EQ(after.Last, std::string(c.network) + " " + target->ToString() + ": boom");
    EXPECT_EQ(vpn->Failures.load(), n);
  }
}

TEST_F(Engine, NothingCountsAfterStopOrClose) {
  StartEngine();
  const Endpoint target = *ParseEndpoint("1.2.3.4:80");
  VPN::TestAccess::failed(*vpn, Network::TCP, target, Error("first"));
  VPN::TestAccess::stop(*vpn, StopCause::FromService("stopped by test"));
  VPN::TestAccess::failed(*vpn, Network::TCP, target, Error("second"));
  EXPECT_EQ(vpn->Failures.load(), 1u);
  EXPECT_EQ(vpn->FailureStats().Last, "tcp 1.2.3.4:80: first");

  Run(vpn->Close());
  EXPECT_FALSE(VPN::TestAccess::begin(*vpn));
  EXPECT_EQ(vpn->Failures.load(), 1u);
  EXPECT_EQ(vpn->FailureStats().Capacity, 0u);
  EXPECT_EQ(vpn->SlotsInUse(), 0);
  Run(vpn->Close());  // the second call returns at once
  EXPECT_EQ(vpn->StopReason(), "stopped by test");
}

TEST_F(Engine, FilteredTargetsNeverReachARelay) {
  StartEngine();
  App a = AppTo(V4(10, 0, 0, 1), 80);
  App b = AppTo(V4(198, 18, 0, 1), 53, 40001);
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  Endpoint src{V4(10, 9, 0, 2), 5000}, dst{V4(192, 168, 1, 1), 53};
  Send(IpWrap(src.addr, dst.addr, kProtoUDP, UdpTransport(src, dst, B("q"))));
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(vpn->Filtered.load(), 3u);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(vpn->Failures.load(), 0u);
  EXPECT_EQ(vpn->SlotsInUse(), 0);
}

TEST_F(Engine, TcpFlowBothWaysWithHalfCloseAndCounters) {
  StartEngine();
  App app = AppTo(V6Last(0x2606, 1), 443);
  app.src = {V6Last(0xfd31, 2), 40000};
  ASSERT_TRUE(Connect(app));
  ASSERT_TRUE(RunUntil([&] { return exits.size() == 1; }));
  EXPECT_EQ(exits[0].network, "tcp");
  EXPECT_EQ(exits[0].target, "[2606::1]:443");
  EXPECT_EQ(vpn->SlotsInUse(), 1);

  // The application sends and half-closes: a data record, then the end record.
  AppSend(app, B("hello exit"), kFIN);
  auto m1 = Run(exits[0].ch.Read());
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, B(std::string("\x01") + "hello exit"));
  auto m2 = Run(exits[0].ch.Read());
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, Bytes{2});

  // The exit keeps sending after the application's half-close, then ends too.
  Stream exitStream(exits[0].ch);
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(Run(exitStream.Write(big)));
  ASSERT_TRUE(Run(exitStream.CloseWrite()));
  auto got = AppReceive(app, big.size() + 1, 10s);
  EXPECT_EQ(got.data, big);
  if (!got.fin) got.fin = AppReceive(app, 1).fin;
  EXPECT_TRUE(got.fin);
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
  EXPECT_EQ(vpn->TX.load(), 10u);
  EXPECT_EQ(vpn->RX.load(), big.size());
  EXPECT_EQ(vpn->Failures.load(), 0u);
}

// Only the exit's end record ends the application's connection with FIN; every other end of the
// stream reaches it as RST, after whatever data had arrived and never instead of it.
TEST_F(Engine, OnlyTheExitsEndRecordEndsTheConnectionCleanly) {
  enum class End { EndRecord, ChannelClosed, InvalidRecord, Undecryptable };
  struct Case {
    const char* name;
    End end;
    bool fin;
  } cases[] = {
      {"end record", End::EndRecord, true},
      {"channel closed without an end record", End::ChannelClosed, false},
      {"invalid record", End::InvalidRecord, false},
      {"message that does not decrypt", End::Undecryptable, false},
  };
  StartEngine();
  Bytes body(40000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  std::uint16_t port = 43000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exitKey = c.end == End::Undecryptable ? 9 : 2;
    App app = AppTo(V4(93, 184, 216, 34), 443, port++);
    const std::size_t at = exits.size();
    ASSERT_TRUE(Connect(app));
    ASSERT_TRUE(RunUntil([&] { return exits.size() == at + 1; }));
    Channel& ch = exits[at].ch;
    Stream st(ch);
    ASSERT_TRUE(Run(st.Write(body)));
    switch (c.end) {
      case End::EndRecord: ASSERT_TRUE(Run(st.CloseWrite())); break;
      case End::ChannelClosed: ASSERT_TRUE(ch.Close()); break;
      case End::InvalidRecord: ASSERT_TRUE(Run(ch.Write(Bytes{3, 1, 2}))); break;
      case End::Undecryptable: break;  // the data records already fail
    }
    Received got;
    for (int i = 0; i < 10 && !got.fin && !got.rst; ++i) {
      auto more = AppReceive(app, body.size() + 1, 2s);
      got.data.insert(got.data.end(), more.data.begin(), more.data.end());
      got.fin = more.fin;
      got.rst = more.rst;
    }
    EXPECT_EQ(got.fin, c.fin);
    EXPECT_EQ(got.rst, !c.fin);
    if (c.fin) {
      EXPECT_EQ(got.data, body);
      AppSend(app, {}, kFIN);  // the application finishes too, so the flow ends
    } else {
      ASSERT_LE(got.data.size(), body.size());
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), body.begin()));
      if (c.end == End::Undecryptable) {
        EXPECT_TRUE(got.data.empty());
      }
    }
  }
  exitKey = 2;
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
  EXPECT_EQ(vpn->Failures.load(), 0u);
}

// The application resetting its connection is no end of its upload: the exit sees the channel
// close without an end record.
TEST_F(Engine, ApplicationResetReachesTheExitAsNoEndRecord) {
  StartEngine();
  App app = AppTo(V4(93, 184, 216, 34), 443);
  ASSERT_TRUE(Connect(app));
  ASSERT_TRUE(RunUntil([&] { return exits.size() == 1; }));
  AppSend(app, B("part of an upload"));
  auto m = Run(exits[0].ch.Read());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, B(std::string("\x01") + "part of an upload"));
  Send(app.seg(kRST | kACK).Build());
  auto after = Run(exits[0].ch.Read());
  EXPECT_FALSE(after) << "a message of " << after->size() << " bytes, first " << int(after->empty() ? -1 : (*after)[0]);
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
}

// The drain time, either way round: the direction still open when it passes is cut, and the
// application gets RST rather than a FIN that would pass for the exit's end.
TEST_F(Engine, DrainTimePassingResetsTheConnection) {
  hooks.drainTime = 200ms;
  StartEngine();
  for (bool appFirst : {true, false}) {
    SCOPED_TRACE(appFirst ? "the application finished first" : "the exit finished first");
    App app = AppTo(V4(93, 184, 216, 34), 443, appFirst ? 44000 : 44001);
    const std::size_t at = exits.size();
    ASSERT_TRUE(Connect(app));
    ASSERT_TRUE(RunUntil([&] { return exits.size() == at + 1; }));
    Stream st(exits[at].ch);
    auto t0 = Clock::now();
    if (appFirst) {
      AppSend(app, B("request"), kFIN);
      EXPECT_TRUE(Run(exits[at].ch.Read()));
      auto end = Run(exits[at].ch.Read());
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, Bytes{2});
      ASSERT_TRUE(Run(st.Write(B("some of the answer"))));
    } else {
      ASSERT_TRUE(Run(st.Write(B("bye"))));
      ASSERT_TRUE(Run(st.CloseWrite()));
      auto fin = AppReceive(app, 4);
      if (!fin.fin) fin = AppReceive(app, 1);
      EXPECT_TRUE(fin.fin);
      AppSend(app, B("still uploading"));
    }
    Received got;
    while (!got.rst && Clock::now() - t0 < 5s) {
      auto r = AppReceive(app, 1 << 20, 1s);
      got.rst = r.rst;
      got.fin = got.fin || r.fin;
    }
    EXPECT_TRUE(got.rst);
    EXPECT_FALSE(got.fin);
    EXPECT_GE(Clock::now() - t0, 150ms);
    // Nor does the exit see an end record of a cut upload.
    if (!appFirst) {
      auto up = Run(exits[at].ch.Read());
      if (up) {
        EXPECT_EQ(*up, B(std::string("\x01") + "still uploading"));
        up = Run(exits[at].ch.Read());
      }
      EXPECT_FALSE(up);
    }
  }
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
}

TEST_F(Engine, UdpFlowCarriesWholeDatagrams) {
  StartEngine();
  Endpoint src{V4(10, 9, 0, 2), 5353}, dst{V4(1, 1, 1, 1), 53};
  auto udp = [](const Endpoint& s, const Endpoint& d, const Bytes& p) { return IpWrap(s.addr, d.addr, kProtoUDP, UdpTransport(s, d, p)); };
  Send(udp(src, dst, B("query")));
  ASSERT_TRUE(RunUntil([&] { return exits.size() == 1; }));
  EXPECT_EQ(exits[0].network, "udp");
  EXPECT_EQ(exits[0].target, "1.1.1.1:53");
  auto q = Run(exits[0].ch.Read());
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, B("query"));
  ASSERT_TRUE(Run(exits[0].ch.Write(B("answer"))));
  std::optional<Bytes> reply;
  RunUntil([&] {
    for (auto& s : Drain()) {
      if (s.ok && s.ip.proto == kProtoUDP && s.ip.payload.size() > 8) reply = Bytes(s.ip.payload.begin() + 8, s.ip.payload.end());
    }
    return reply.has_value();
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, B("answer"));
  EXPECT_EQ(vpn->TX.load(), 5u);
  EXPECT_EQ(vpn->RX.load(), 6u);
  // The exit ends the relay: the flow ends and its slot comes back.
  (void)exits[0].ch.Close();
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
}

TEST_F(Engine, SlotFreedWhenAFlowEndsAdmitsTheNext) {
  SignedInWith(2);
  hang = true;
  StartEngine();
  App a = AppTo(V4(1, 2, 3, 4), 80, 40001), b = AppTo(V6Last(0x2001, 9), 80, 40002);
  App c = AppTo(V4(1, 2, 3, 4), 80, 40003), d = AppTo(V4(1, 2, 3, 4), 80, 40004);
  b.src = {V6Last(0xfd31, 2), 40002};
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  ASSERT_TRUE(Connect(c));  // accepted by the stack, refused by the engine
  auto third = AppReceive(c, 1, 1s);
  EXPECT_TRUE(third.rst);
  EXPECT_FALSE(third.fin);
  EXPECT_EQ(vpn->FailureStats().Capacity, 1u);
  EXPECT_EQ(vpn->SlotsInUse(), 2);
  EXPECT_EQ(opened, 2);

  // Both relays fail: the IPv6 target counts as TCP6, the IPv4 one as TCP4; the slots come back.
  Release(2);
  ASSERT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
  auto st = vpn->FailureStats();
  EXPECT_EQ(st.TCP4, 1u);
  EXPECT_EQ(st.TCP6, 1u);
  EXPECT_EQ(vpn->Failures.load(), 3u);
  auto failedA = AppReceive(a, 1, 1s);  // a relay that never opened: no clean end either
  EXPECT_TRUE(failedA.rst);
  EXPECT_FALSE(failedA.fin);

  // A free slot admits the next flow.
  ASSERT_TRUE(Connect(d));
  EXPECT_TRUE(RunUntil([&] { return opened == 3; }));
  EXPECT_EQ(vpn->SlotsInUse(), 1);
  EXPECT_EQ(vpn->FailureStats().Capacity, 1u);
}

TEST_F(Engine, RelayRefusalWithAccountStateStopsTheEngineForGood) {
  refuse = "连接失败: 流量额度用完，请充值增加额度";
  poll = [] {
    AccountStatus s;
    s.ConcurrencyLimit = 10;
    s.ServiceError = "服务暂停";
    return Result<AccountStatus>(s);
  };
  hooks.pollPeriod = 20ms;
  StartEngine();
  App app = AppTo(V4(8, 8, 8, 8), 443);
  ASSERT_TRUE(Connect(app));
  ASSERT_TRUE(RunUntil([&] { return vpn->Context()->done(); }));
  EXPECT_EQ(vpn->StopReason(), "流量额度用完，请充值增加额度");
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(vpn->StopReason(), "流量额度用完，请充值增加额度");
  // The failure that stopped the engine arrived after the stop: not counted.
  EXPECT_EQ(vpn->Failures.load(), 0u);
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }));
}

TEST_F(Engine, MonitorStopReasons) {
  struct Case {
    std::string name;
    std::int64_t loginLimit, loginVip;
    std::function<Result<AccountStatus>()> poll;
    std::string want;
    bool accountFromPoll;
  } cases[] = {
      {"service error", 10, 1,
       [] {
         AccountStatus s;
         s.ConcurrencyLimit = 10;
         s.TrafficUsed = 999;
         s.ServiceError = "账号异常：请联系客服处理";
         return Result<AccountStatus>(s);
       },
       "账号异常：请联系客服处理", true},
      {"limit changed 10 -> 20", 10, 1,
       [] {
         AccountStatus s;
         s.ConcurrencyLimit = 20;
         s.TrafficUsed = 999;
         return Result<AccountStatus>(s);
       },
       "会话已过期或账号设置已更新，请重新登录", true},
      {"limit from vip 3, reported 0", 0, 3,
       [] {
         AccountStatus s;
         s.VIP = 3;
         s.TrafficUsed = 999;
         return Result<AccountStatus>(s);
       },
       "会话已过期或账号设置已更新，请重新登录", true},
      {"poll error with account state", 10, 1,
       []() -> Result<AccountStatus> { return fail("套餐已到期，请充值余额后购买套餐续费"); },
       "套餐已到期，请充值余额后购买套餐续费", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<MemoryLink>(1500);
    SignedInWith(c.loginLimit, c.loginVip);
    poll = c.poll;
    hooks.pollPeriod = 20ms;
    hooks.verifyWindow = 1h;
    StartEngine();
    ASSERT_TRUE(RunUntil([&] { return vpn->Context()->done(); }));
    EXPECT_EQ(vpn->StopReason(), c.want);
    if (c.accountFromPoll) {
      EXPECT_EQ(vpn->Account().TrafficUsed, 999);
    } else {
      EXPECT_EQ(vpn->Account().TrafficUsed, 77);
      EXPECT_FALSE(vpn->Account().ConcurrencyActive.has_value());
    }
    Run(vpn->Close());
    vpn.reset();
  }
}

TEST_F(Engine, FailedPollsAreToleratedUntilTheVerifyWindowPasses) {
  hooks.pollPeriod = 20ms;
  hooks.verifyWindow = 300ms;
  int okPolls = 2;
  poll = [&]() -> Result<AccountStatus> {
    if (okPolls-- > 0) {
      AccountStatus s;
      s.ConcurrencyLimit = 10;
      s.ConcurrencyActive = 4;
      s.TrafficUsed = 555;
      return s;
    }
    return fail("dial tcp: connection refused");
  };
  StartEngine();
  ASSERT_TRUE(RunUntil([&] { return polls >= 4; }));
  auto t0 = Clock::now();
  EXPECT_FALSE(vpn->Context()->done());
  EXPECT_EQ(vpn->Account().TrafficUsed, 555);
  EXPECT_FALSE(vpn->Account().ConcurrencyActive.has_value());
  ASSERT_TRUE(RunUntil([&] { return vpn->Context()->done(); }));
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_EQ(vpn->StopReason(), "无法验证账号状态，连接已停止，请重新登录");
  EXPECT_EQ(vpn->Account().TrafficUsed, 555);
}

TEST_F(Engine, StopTearsDownAHundredOpenFlows) {
  SignedInWith(200);
  StartEngine();
  std::vector<App> apps;
  for (int i = 0; i < 100; ++i) {
    apps.push_back(AppTo(V4(93, 184, 216, static_cast<std::uint8_t>(i)), 443, static_cast<std::uint16_t>(41000 + i)));
    ASSERT_TRUE(Connect(apps.back()));
  }
  ASSERT_TRUE(RunUntil([&] { return exits.size() == 100; }, 20s));
  EXPECT_EQ(vpn->SlotsInUse(), 100);
  Drain();
  VPN::TestAccess::stop(*vpn, StopCause::Of(AccountState::SessionChanged));
  EXPECT_TRUE(RunUntil([&] { return vpn->SlotsInUse() == 0; }, 5s));
  // The engine stopping cuts every relay: each application gets RST, none a FIN.
  std::set<std::uint16_t> reset, finished;
  RunUntil([&] {
    for (auto& s : Drain()) {
      if (!s.ok || s.ip.proto != kProtoTCP) continue;
      if (s.tcp.flags & kRST) reset.insert(s.tcp.dstPort);
      if (s.tcp.flags & kFIN) finished.insert(s.tcp.dstPort);
    }
    return reset.size() == 100;
  }, 2s);
  EXPECT_EQ(reset.size(), 100u);
  EXPECT_TRUE(finished.empty());
  Run(vpn->Close());
  EXPECT_EQ(vpn->SlotsInUse(), 0);
  EXPECT_EQ(vpn->StopReason(), "会话已过期或账号设置已更新，请重新登录");
  EXPECT_EQ(vpn->Failures.load(), 0u);
  // Every exit sees its relay end.
  int ended = 0;
  for (auto& e : exits) ended += Run(e.ch.Read()) ? 0 : 1;
  EXPECT_EQ(ended, 100);
}

TEST_F(Engine, CloseEndsOpenFlowsAndKeepsNoReason) {
  StartEngine();
  App app = AppTo(V4(1, 1, 1, 1), 443);
  ASSERT_TRUE(Connect(app));
  ASSERT_TRUE(RunUntil([&] { return exits.size() == 1; }));
  Run(vpn->Close());
  EXPECT_TRUE(vpn->Context()->done());
  EXPECT_EQ(vpn->StopReason(), "");
  EXPECT_EQ(vpn->SlotsInUse(), 0);
  EXPECT_FALSE(Run(exits[0].ch.Read()));
}

}  // namespace
}  // namespace t31
