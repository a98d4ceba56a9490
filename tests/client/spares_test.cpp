// Spare relay transports against the local service: how many are kept as demand rises and falls,
// that the service still sees one request per flow in the relay's order, that a spare the service
// closed is never used, the one fall-back when a taken spare turns out dead, and that spares end
// at sign-out and with the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/client.hpp"
#include "client/relay.hpp"
#include "client/spares.hpp"
#include "netstack/memory_link.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/client/sign_in.hpp"
#include "tests/service/service_runner.hpp"
#include "vpn/engine.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using testing::RunOn;
using testing::RunUntil;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A loopback proxy in front of the service that keeps the service's close of a connection from
// the client until the client sends on it again, as a long path does while the close is on its
// way: the client's next bytes then meet a connection that is gone.
class LaggingProxy {
 public:
  LaggingProxy(asio::io_context& io, std::uint16_t service) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, accept(service), asio::detached);
  }
  ~LaggingProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept(std::uint16_t service) {
    for (;;) {
      auto [ec, a] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), carry(std::move(a), service), asio::detached);
    }
  }
  static asio::awaitable<void> carry(tcp::socket a, std::uint16_t service) {
    tcp::socket b(a.get_executor());
    if (auto [ec] = co_await b.async_connect({asio::ip::address_v4::loopback(), service}, kTuple); ec) co_return;
    bool serviceClosed = false;
    boost::system::error_code ig;
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        if (auto [wec, w] = co_await asio::async_write(a, asio::buffer(buf.data(), n), kTuple); wec) break;
      }
      serviceClosed = true;  // the client is not told yet
    };
    auto up = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kTuple);
        if (ec || serviceClosed) break;
        if (auto [wec, w] = co_await asio::async_write(b, asio::buffer(buf.data(), n), kTuple); wec) break;
      }
      a.close(ig);
      b.close(ig);
    };
    co_await (down() && up());
  }
  tcp::acceptor acceptor_;
};

class SparesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.trustCA();
    auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey(),
                         [this](Ctx ctx, std::string h, std::string p) { return dial(std::move(ctx), h, p); });
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    SignIn();
  }
  void SignIn() { testing::SignInWithFirstExit(io, *client); }
  asio::awaitable<Result<tcp::socket>> dial(Ctx ctx, std::string host, std::string port) {
    ++dials;
    if (refuseDials) co_return fail("dial refused by the test");
    if (proxy) {
      host = "127.0.0.1";
      port = std::to_string(proxy->port());
    }
    co_return co_await DefaultDial(std::move(ctx), std::move(host), std::move(port));
  }

  SpareRelays& spares() { return ClientProbe::Spares(*client); }
  service::RelayCounts seen() { return svc.svc().relays().Counts(); }

  Result<Channel> Open(std::string network = "tcp", std::string target = "1.1.1.1:7") {
    return RunOn(io, client->Relay(Context::Background(), std::move(network), std::move(target)));
  }
  // `n` relays opened at the same moment; `during` is called while they open.
  std::vector<Result<Channel>> OpenAtOnce(int n, const std::function<void()>& during) {
    std::vector<std::optional<Result<Channel>>> got(static_cast<std::size_t>(n));
    for (auto& slot : got) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        slot.emplace(co_await client->Relay(Context::Background(), "tcp", "1.1.1.1:7"));
      }, asio::detached);
    }
    EXPECT_TRUE(RunUntil(io, [&] {
      during();
      return std::ranges::all_of(got, [](auto& g) { return g.has_value(); });
    }));
    std::vector<Result<Channel>> out;
    for (auto& g : got) out.push_back(g ? std::move(*g) : Result<Channel>(fail("not done")));
    return out;
  }
  // An echo through the relay: the relay carries the flow after "ready".
  void Echo(Channel& ch) {
    Stream s(ch);
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(RunOn(io, s.Write(hello)));
    Bytes back(hello.size());
    std::size_t got = 0;
    while (got < back.size()) {
      auto n = RunOn(io, s.Read(std::span(back).subspan(got)));
      ASSERT_TRUE(n) << n.error().text();
      got += *n;
    }
    EXPECT_EQ(back, hello);
  }

  testing::ServiceRunner svc;
  asio::io_context io;
  std::unique_ptr<Client> client;
  std::optional<LaggingProxy> proxy;
  bool refuseDials = false;
  int dials = 0;
};

TEST_F(SparesTest, CountFollowsTheBurstWithinTheBoundAndFallsToNoneWhenQuiet) {
  struct Case {
    std::size_t most;
    int burst;
    std::size_t kept;
  };
  for (const Case& c : {Case{16, 5, 5}, Case{3, 8, 3}}) {
    SCOPED_TRACE(std::to_string(c.burst) + " at once, at most " + std::to_string(c.most));
    SpareOptions o;
    o.most = c.most;
    o.burst = 1s;
    o.memory = 2s;
    spares().Configure(o);
    ASSERT_TRUE(RunUntil(io, [&] { return seen().waiting == 0; }));

    std::size_t most = 0;
    auto sample = [&] {
      most = std::max(most, spares().Ready() + spares().Dialing());
      return false;
    };
    const auto opened = Clock::now();  // every opening is counted as it starts
    for (auto& ch : OpenAtOnce(c.burst, sample)) ASSERT_TRUE(ch) << ch.error().text();
    ASSERT_TRUE(RunUntil(io, [&] { return (sample(), spares().Ready() == c.kept) && seen().waiting == c.kept; }));
    RunUntil(io, sample, 200ms);
    EXPECT_EQ(spares().Ready(), c.kept);
    EXPECT_LE(most, c.kept);

    // A quiet spell of `memory` after the last opening leaves none, on either side.
    ASSERT_TRUE(RunUntil(io, [&] { return sample() || (spares().Ready() + spares().Dialing() == 0 && seen().waiting == 0); }));
    EXPECT_GE(Clock::now() - opened, o.memory);
    EXPECT_LE(Clock::now() - opened, o.memory + 1s);
    EXPECT_LE(most, c.kept);
  }
}

TEST_F(SparesTest, AnOlderPeakGivesWayToTheLaterSmallerOne) {
  SpareOptions o;
  o.burst = 500ms;
  o.memory = 2s;
  spares().Configure(o);
  const auto first = Clock::now();
  for (auto& ch : OpenAtOnce(4, [] {})) ASSERT_TRUE(ch) << ch.error().text();
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 4; }));
  // One opening well after the burst: a peak of one, remembered longer than the burst's four.
  RunUntil(io, [] { return false; }, 700ms);
  const auto single = Clock::now();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 4; }));
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 1; }));
  EXPECT_GE(Clock::now() - first, o.memory);
  EXPECT_LT(Clock::now() - single, o.memory);
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() + spares().Dialing() == 0; }));
  EXPECT_GE(Clock::now() - single, o.memory);
}

TEST_F(SparesTest, ServiceSeesOneRequestPerFlowInTheRelaysOrder) {
  const auto before = seen();
  const int dialed = dials;
  const int flows = 6;
  for (int i = 0; i < flows; ++i) {
    if (i > 0) {
      ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() >= 1; }));
    }
    auto ch = Open(i % 2 ? "udp" : "tcp", "1.1.1.1:7");
    ASSERT_TRUE(ch) << ch.error().text();
    if (i % 2) {
      const Bytes d = {1, 2, 3};
      ASSERT_TRUE(RunOn(io, ch->Write(d)));
      auto back = RunOn(io, ch->Read());
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, d);
    } else {
      Echo(*ch);
    }
    ASSERT_TRUE(ch->Close());
  }
  ASSERT_TRUE(RunUntil(io, [&] { return seen().waiting == spares().Ready() && spares().Dialing() == 0; }));
  auto now = seen();
  EXPECT_EQ(now.requests - before.requests, std::uint64_t{flows});
  EXPECT_EQ(now.ready - before.ready, std::uint64_t{flows});
  EXPECT_EQ(now.misordered, 0u);
  // One fresh connection, then a spare for every flow; every connection made is upgraded once.
  EXPECT_EQ(spares().Counts().taken, std::uint64_t{flows - 1});
  EXPECT_EQ(now.upgraded - before.upgraded, static_cast<std::uint64_t>(dials - dialed));
  EXPECT_EQ(spares().Counts().fallbacks, 0u);
}

TEST_F(SparesTest, IdleSparesAreReplacedWhileDemandLastsAndNeverOutliveTheirTime) {
  SpareOptions o;
  o.maxIdle = 300ms;
  o.memory = 1500ms;
  spares().Configure(o);
  // Anything older than maxIdle and a margin would be closed by the service and counted there.
  svc.svc().relays().SetWaitLimit(600ms);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() + spares().Dialing() == 0 && seen().waiting == 0; }));
  auto n = spares().Counts();
  EXPECT_GE(n.expired, 3u);  // 1.5 s of demand, 0.3 s each
  EXPECT_EQ(n.made, n.expired);
  EXPECT_EQ(n.dead, 0u);
  EXPECT_EQ(seen().closedWaiting, 0u);
}

TEST_F(SparesTest, SparesTheServiceClosedAreNeverTakenAndTeachTheirWaitLimit) {
  SpareOptions o;
  o.minIdle = 100ms;
  spares().Configure(o);
  svc.svc().relays().SetWaitLimit(500ms);
  ASSERT_TRUE(Open());
  // The first spare outlives the service's patience, is seen closed and replaced.
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Counts().dead >= 1 && spares().Ready() == 1; }));
  EXPECT_GE(seen().closedWaiting, 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() >= 1; }));
    auto ch = Open();
    ASSERT_TRUE(ch) << ch.error().text();
    Echo(*ch);
  }
  EXPECT_EQ(spares().Counts().taken, 3u);
  EXPECT_EQ(spares().Counts().fallbacks, 0u);
  EXPECT_EQ(seen().requests, 4u);

  // The first close showed how long the service lets a spare wait: from then on the client
  // closes them before that, and the service closes none.
  const auto closed = seen().closedWaiting;
  const auto expired = spares().Counts().expired;
  RunUntil(io, [] { return false; }, 1200ms);
  EXPECT_GT(spares().Counts().expired, expired);
  EXPECT_EQ(seen().closedWaiting, closed);
  EXPECT_GE(spares().Ready(), 1u);
}

TEST_F(SparesTest, AServiceThatDropsSparesSoonGetsNoneAndRelaysStillOpen) {
  svc.svc().relays().SetWaitLimit(300ms);  // under minIdle (1 s)
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Counts().dead == 1; }));
  RunUntil(io, [] { return false; }, 200ms);
  EXPECT_EQ(spares().Ready() + spares().Dialing(), 0u);
  const auto made = spares().Counts().made;
  for (int i = 0; i < 2; ++i) {
    auto ch = Open();
    ASSERT_TRUE(ch) << ch.error().text();
    Echo(*ch);
  }
  RunUntil(io, [] { return false; }, 200ms);
  EXPECT_EQ(spares().Counts().made, made);
  EXPECT_EQ(seen().waiting, 0u);
}

TEST_F(SparesTest, ATakenSpareThatFailsFallsBackToOneFreshDial) {
  proxy.emplace(io, svc.port());
  svc.svc().relays().SetWaitLimit(300ms);
  struct Case {
    const char* name;
    bool refuse;
  };
  for (const Case& c : {Case{"the fresh dial works", false}, Case{"the fresh dial fails too", true}}) {
    SCOPED_TRACE(c.name);
    spares().Configure({});
    refuseDials = false;
    ASSERT_TRUE(Open());
    ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 1; }));
    // The service drops the spare; the proxy keeps that from the client.
    const auto closed = seen().closedWaiting;
    ASSERT_TRUE(RunUntil(io, [&] { return seen().closedWaiting > closed; }));
    ASSERT_EQ(spares().Ready(), 1u);

    refuseDials = c.refuse;
    const auto before = spares().Counts();
    const auto requests = seen().requests;
    const int dialed = dials;
    auto ch = Open();
    EXPECT_EQ(spares().Counts().taken, before.taken + 1);
    EXPECT_EQ(spares().Counts().fallbacks, before.fallbacks + 1);
    EXPECT_GE(dials, dialed + 1);
    if (c.refuse) {
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().text(), "dial refused by the test");
      EXPECT_EQ(seen().requests, requests);
    } else {
      ASSERT_TRUE(ch) << ch.error().text();
      Echo(*ch);
      EXPECT_EQ(seen().requests, requests + 1);  // the dead spare's message 1 never reached it
    }
  }
}

TEST_F(SparesTest, SignOutAndTheEnginesCloseEndTheSpares) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 1 && seen().waiting == 1; }));
  ASSERT_TRUE(RunOn(io, client->Logout(Context::Background())));
  EXPECT_EQ(spares().Ready() + spares().Dialing(), 0u);
  EXPECT_TRUE(RunUntil(io, [&] { return seen().waiting == 0; }));

  SignIn();
  auto link = std::make_shared<netstack::MemoryLink>();
  auto v = VPN::Start(io.get_executor(), Context::Background(), *client, link);
  ASSERT_TRUE(v) << v.error().text();
  // A relay the way a flow opens one, through the engine's client.
  auto ch = RunOn(io, client->Relay((*v)->Context(), "tcp", "1.1.1.1:7"));
  ASSERT_TRUE(ch) << ch.error().text();
  ASSERT_TRUE(RunUntil(io, [&] { return spares().Ready() == 1 && seen().waiting == 1; }));
  RunOn(io, [&]() -> asio::awaitable<bool> {
    co_await (*v)->Close();
    co_return true;
  }());
  EXPECT_TRUE(ch->Closed() || !RunOn(io, ch->Read()));
  EXPECT_EQ(spares().Ready() + spares().Dialing(), 0u);
  EXPECT_TRUE(RunUntil(io, [&] { return seen().waiting == 0; }));
}

}  // namespace
}  // namespace t31
