// Client::Relay against the local service: the relay path, the handshake's checks, "open"/"ready",
// refusals and the flows the service carries to its loopback targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/client.hpp"
#include "client/relay.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/client/sign_in.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using testing::RunOn;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Byte i is i * 13 + 1 modulo 256, so the run starts 1, 14, 27 and takes on all 256 values before
// it repeats. Lost or reordered bytes then show up in an equality check, unless the shift is a
// multiple of 256.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

// Each test gets its own service, io_context and client. Nothing runs on the io_context by itself:
// work moves on only while a RunOn call drives it.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here keeps the test body from running, so tests may use `client` without a
    // null check.
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.trustCA();
    auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey(), [this](Ctx ctx, std::string h, std::string p) {
      // Counts attempts rather than successes, since it goes up before the dial starts.
      ++dials;
      return DefaultDial(std::move(ctx), std::move(h), std::move(p));
    });
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }
  void SignIn() { testing::SignInWithFirstExit(io, *client); }
  // Returns once the relay is open or refused. The background context never ends, so a test that
  // needs cancellation calls Relay itself.
  Result<Channel> Open(std::string network, std::string target, RelayOptions opt = {}) {
    return RunOn(io, client->Relay(Context::Background(), std::move(network), std::move(target), opt));
  }

  testing::ServiceRunner svc;
  asio::io_context io;
  // Declared after `io` so that it is destroyed before the io_context whose executor it was given.
  std::unique_ptr<Client> client;
  int dials = 0;
};

// The https scheme becomes wss, the number becomes the first path segment, and a port appears only
// if the base URL has one.
TEST(RelayURL, SchemeHostPortAndPath) {
  EXPECT_EQ(RelayURL("https://api.t31.test", 42), "wss://api.t31.test/42/data");
  EXPECT_EQ(RelayURL("https://api.t31.test:8443", 7), "wss://api.t31.test:8443/7/data");
}

TEST_F(RelayTest, NeedsSignInAndExitWithoutTraffic) {
  auto r = Open("tcp", "1.1.1.1:7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "login and select proxy first");
  SignIn();
  // Taken after the sign-in, whose own calls may dial. An exit of 0 counts as none chosen, and the
  // unchanged number shows that the refusal came before any connection was made.
  int before = dials;
  client->ChooseExit(0);
  r = Open("tcp", "1.1.1.1:7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "login and select proxy first");
  EXPECT_EQ(dials, before);
}

TEST_F(RelayTest, TCPStreamWithHalfCloseAndTrafficCounted) {
  SignIn();
  auto before = RunOn(io, client->Account(Context::Background()));
  ASSERT_TRUE(before);
  auto ch = Open("tcp", "1.1.1.1:7");
  ASSERT_TRUE(ch) << ch.error().text();
  Stream s(*ch);
  auto data = Pattern(150000);
  auto n = RunOn(io, s.Write(data));
  ASSERT_TRUE(n);
  // Ends only the sending direction: the echo is still read below, and the loop relies on the end
  // of stream that follows it.
  ASSERT_TRUE(RunOn(io, s.CloseWrite()));
  Bytes got;
  std::vector<std::uint8_t> buf(40000);
  for (;;) {
    auto r = RunOn(io, s.Read(buf));
    if (!r) {
      // Any error leaves the loop, but only the end of stream passes. A broken relay therefore
      // fails here as well as in the comparison of the bytes.
      EXPECT_TRUE(r.error().is(ErrEndOfStream())) << r.error().text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, data);
  ASSERT_TRUE(ch->Close());

  // Both directions are added to the account once the relay has ended on the service's side.
  std::int64_t used = 0;
  // Sent and echoed bytes both count: 2 * 150000 = 300000. The loop stops at or above that sum,
  // and the exact comparison after it also catches traffic that was counted too often.
  for (int i = 0; i < 50 && used < before->TrafficUsed + 300000; ++i) {
    auto a = RunOn(io, client->Account(Context::Background()));
    ASSERT_TRUE(a);
    used = a->TrafficUsed;
    if (used < before->TrafficUsed + 300000) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(used, before->TrafficUsed + 300000);
}

TEST_F(RelayTest, UDPDatagramPerMessage) {
  SignIn();
  auto ch = Open("udp", "1.1.1.1:7");
  ASSERT_TRUE(ch) << ch.error().text();
  // One Read has to return exactly what one Write sent, so a datagram that was split or merged
  // with another fails, up to the largest plaintext a channel message holds.
  for (std::size_t size : {std::size_t{1}, std::size_t{1400}, MaxChannelPlaintext}) {
    auto d = Pattern(size);
    ASSERT_TRUE(RunOn(io, ch->Write(d)));
    auto back = RunOn(io, ch->Read());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, d);
  }
}

TEST_F(RelayTest, FaultsAndRefusals) {
  SignIn();
  struct Case {
    std::string switches, target, error;
  };
  // Refusals reported by the service carry the prefix "连接失败: ", while the handshake and version
  // errors come without it.
  for (const Case& c : {
           Case{R"({"relay_text_frame":true})", "1.1.1.1:443", "bad handshake frame"},
           Case{R"({"relay_text_noise":true})", "1.1.1.1:443", "bad handshake frame"},
           Case{R"({"relay_version":"T31/2"})", "1.1.1.1:443", "protocol version mismatch"},
           Case{R"({"relay_refuse":"流量额度用完，请充值增加额度"})", "1.1.1.1:443", "连接失败: 流量额度用完，请充值增加额度"},
           Case{R"({"service_error":"账号已停用"})", "1.1.1.1:443", "连接失败: 账号已停用"},
           Case{"{}", "8.8.8.8:443", "连接失败: 目标地址不可达"},
           Case{R"({"ipv6_unreachable":true})", "[2606:4700:4700::1111]:443", "连接失败: 目标地址不可达"},
       }) {
    SCOPED_TRACE(c.switches + " " + c.target);
    svc.setSwitches(c.switches);
    auto r = Open("tcp", c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  svc.setSwitches("{}");
  // Unlike 0, an unknown exit number passes the client's own check, and it is the service that
  // turns it down when the relay opens.
  client->ChooseExit(987654);
  auto r = Open("tcp", "1.1.1.1:443");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "连接失败: 所选出口不可用");
}

TEST_F(RelayTest, UnansweredOpenTimesOut) {
  SignIn();
  svc.setSwitches(R"({"relay_ignore_open":true})");
  RelayOptions opt;
  opt.confirmTimeout = 300ms;
  auto start = Clock::now();
  auto r = Open("tcp", "1.1.1.1:443", opt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().text();
  // The lower bound shows that the client really waited for the confirmation instead of failing
  // early for another reason.
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(RelayTest, KeyThatIsNotTheAccountsFailsTheHandshake) {
  SignIn();
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  // Swapped only after the sign-in, so the session is still valid and just the relay handshake
  // meets the wrong key. The missing prefix tells this failure from a refusal by the service.
  ClientProbe::SetKey(*client, *other);
  auto r = Open("tcp", "1.1.1.1:7");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("连接失败")));
}

TEST_F(RelayTest, CancellingTheContextEndsTheChannel) {
  SignIn();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ch = RunOn(io, client->Relay(ctx, "tcp", "1.1.1.1:7"));
  ASSERT_TRUE(ch) << ch.error().text();
  // The context given to Relay governs the channel for its whole life, not just while it opens:
  // cancelling it ends the next read and closes the channel without a call to Close.
  cancel();
  auto r = RunOn(io, ch->Read());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled()));
  EXPECT_TRUE(ch->Closed());
}

TEST_F(RelayTest, OpenRelaysAreCountedPerAccount) {
  SignIn();
  // A second device of the same account, and another account.
  auto second = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(RunOn(io, (*second)->Login(Context::Background(), "alice", "alice-password")));
  (*second)->ChooseExit(client->ProxyID());
  auto bob = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
  ASSERT_TRUE(bob) << bob.error().text();
  ASSERT_TRUE(RunOn(io, (*bob)->Login(Context::Background(), "bob", "bob-password")));

  // The count as the service reports it, once it has settled on `want` (relays end on the
  // service's side a moment after the client closes them).
  auto active = [&](Client& c, std::int64_t want) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> got;
    // Asks up to 100 times, 20 ms apart, and then returns the last count seen, so that a failed
    // expectation shows the actual number. Only a failed call gives nullopt.
    for (int i = 0; i < 100; ++i) {
      auto a = RunOn(io, c.Account(Context::Background()));
      if (!a) return std::nullopt;
      got = a->ConcurrencyActive;
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  };
  EXPECT_EQ(active(*client, 0), 0);

  auto tcp = Open("tcp", "1.1.1.1:7");
  ASSERT_TRUE(tcp) << tcp.error().text();
  auto udp = Open("udp", "1.1.1.1:7");
  ASSERT_TRUE(udp) << udp.error().text();
  auto other = RunOn(io, (*second)->Relay(Context::Background(), "tcp", "1.1.1.1:9", RelayOptions{}));
  ASSERT_TRUE(other) << other.error().text();
  // A refused relay is never counted.
  EXPECT_FALSE(Open("tcp", "8.8.8.8:443"));
  // Two relays of the first device and one of the second make 3, and both devices see the same
  // sum. Had the refused one been counted, it would be 4.
  EXPECT_EQ(active(*client, 3), 3);
  EXPECT_EQ(active(**second, 3), 3);
  EXPECT_EQ(active(**bob, 0), 0);
  // A sign-in reports the count too.
  auto third = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_TRUE(RunOn(io, (*third)->Login(Context::Background(), "alice", "alice-password")));
  // Read once without polling, as it is the value from the sign-in. That works because the count
  // had already settled at 3 above.
  EXPECT_EQ((*third)->Session().ConcurrencyActive, 3);

  ASSERT_TRUE(tcp->Close());
  // The first device's UDP relay and the second device's relay are left.
  EXPECT_EQ(active(*client, 2), 2);
  ASSERT_TRUE(udp->Close());
  ASSERT_TRUE(other->Close());
  EXPECT_EQ(active(*client, 0), 0);
}

}  // namespace
}  // namespace t31
