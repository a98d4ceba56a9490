// Exit checks: the DNS query and answer rules, and the checks through relays of the local
// service with its fault switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/check.hpp"
#include "client/client.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/client/sign_in.hpp"
#include "tests/service/service_runner.hpp"
#include "tests/support/env.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using testing::RunOn;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(DNSCheck, Query) {
  auto q = DNSQuery(0xBEEF);
  // 12 header bytes, 17 for the encoded name and 4 for type and class make 33.
  ASSERT_EQ(q.size(), 33u);
  Bytes head(q.begin(), q.begin() + 12);
  // The ID goes out high byte first, followed by flags that ask for recursion and a count of one
  // question. The other three counts are zero.
  EXPECT_EQ(head, (Bytes{0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  Bytes name(q.begin() + 12, q.begin() + 29);
  // A DNS name is a chain of labels, each led by its length, and a zero length ends it. The first
  // label here has three characters.
  EXPECT_EQ(name.front(), 3);
  EXPECT_EQ(name.back(), 0);
  // Type 1 is an IPv4 address record and class 1 is Internet.
  EXPECT_EQ(Bytes(q.end() - 4, q.end()), (Bytes{0, 1, 0, 1}));
}

TEST(DNSCheck, AnswerRules) {
  const Bytes ok = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes answer;
    bool valid;
  };
  // Changes one byte of the good header, so each refusal below has a single cause.
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = ok;
    b[i] = v;
    return b;
  };
  // Bytes 6 and 7 form the answer count, high byte first: setting byte 6 to 1 gives 0x0101, or 257
  // answers, still valid, while clearing byte 7 gives none. The short case is one byte less than a
  // full header.
  for (const Case& c : {
           Case{"valid", ok, true},
           Case{"other ID", with(1, 0x35), false},
           Case{"response bit clear", with(2, 0x01), false},
           Case{"error code", with(3, 0x83), false},
           Case{"no answer records", with(7, 0), false},
           Case{"many answer records", with(6, 1), true},
           Case{"short", Bytes(ok.begin(), ok.begin() + 11), false},
       }) {
    EXPECT_EQ(ValidDNSAnswer(c.answer, 0x1234), c.valid) << c.name;
  }
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.trustCA();
    auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    testing::SignInWithFirstExit(io, *client);
  }
  Status Check(CheckTimings t = {}) { return RunOn(io, CheckExit(Context::Background(), *client, t)); }

  testing::ServiceRunner svc;
  asio::io_context io;
  std::unique_ptr<Client> client;
};

TEST_F(CheckTest, PassesThroughTheService) {
  auto st = Check();
  EXPECT_TRUE(st) << st.error().text();
  auto v6 = RunOn(io, CheckIPv6(Context::Background(), *client));
  EXPECT_TRUE(v6) << v6.error().text();
  // A body longer than the part that is read does not matter.
  svc.setSwitches(R"({"resolver_body_bytes":100000})");
  st = Check();
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(CheckTest, ChecksRunOverSpareTransports) {
  ASSERT_TRUE(Check());
  // The checks' own relays made demand: the next check finds a spare ready.
  ASSERT_TRUE(testing::RunUntil(io, [&] { return ClientProbe::Spares(*client).Ready() >= 1; }));
  const auto taken = ClientProbe::Spares(*client).Counts().taken;
  auto v6 = RunOn(io, CheckIPv6(Context::Background(), *client));
  EXPECT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(ClientProbe::Spares(*client).Counts().taken, taken + 1);
  EXPECT_EQ(ClientProbe::Spares(*client).Counts().fallbacks, 0u);
  auto seen = svc.svc().relays().Counts();
  EXPECT_EQ(seen.requests, 3u);  // HTTPS, DNS, IPv6 HTTPS: one each
  EXPECT_EQ(seen.ready, 3u);
}

TEST_F(CheckTest, Failures) {
  struct Case {
    std::string switches, error;
  };
  // The HTTPS step comes before the DNS step, so the DNS error also shows that HTTPS passed. Each
  // call of setSwitches replaces the previous faults.
  for (const Case& c : {
           Case{R"({"resolver_status":403})", "IPv4 HTTPS 检测失败：HTTPS 检测返回 403"},
           Case{R"({"dns_no_records":true})", "UDP DNS 检测失败：未收到有效 DNS 答案"},
           Case{R"({"relay_refuse":"出口维护中"})", "IPv4 HTTPS 检测失败：连接失败: 出口维护中"},
           // The account's own reason replaces the check's error.
           Case{R"({"service_error":"流量额度用完，请充值增加额度"})", "流量额度用完，请充值增加额度"},
       }) {
    SCOPED_TRACE(c.switches);
    svc.setSwitches(c.switches);
    auto st = Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST_F(CheckTest, SlowAccountQueryKeepsTheCheckError) {
  svc.setSwitches(R"({"relay_refuse":"出口维护中","service_error":"账号已停用","delay_ms":1500})");
  CheckTimings t;
  // The service answers after 1500 ms, well past the 200 ms allowed for asking about the account,
  // so the account's reason cannot arrive in time to replace the check's error.
  t.account = 200ms;
  auto st = Check(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "IPv4 HTTPS 检测失败：连接失败: 出口维护中");
  ASSERT_NE(st.error().cause(), nullptr);  // the check's cause stays reachable
}

TEST_F(CheckTest, IPv6FailureIsTheBareCause) {
  svc.setSwitches(R"({"ipv6_unreachable":true,"service_error":""})");
  auto st = RunOn(io, CheckIPv6(Context::Background(), *client));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "连接失败: 目标地址不可达");
  // The IPv6 fault is still switched on, so this shows that the ordinary check does not depend on
  // IPv6.
  EXPECT_TRUE(Check());
}

TEST_F(CheckTest, WrongCertificateFailsTheTLSStep) {
  // With only the system's default trust, the resolver's certificate from the service's CA is
  // refused (the relay itself still opens: its client was built while the CA was trusted).
  t31::testing::setEnv("SSL_CERT_FILE", "/nonexistent");
  auto st = Check();
  // Trust is restored before the assertions, since a failed ASSERT returns at once and would leave
  // the bad path set for later tests.
  svc.trustCA();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("IPv4 HTTPS 检测失败：tls: "));
}

}  // namespace
}  // namespace t31
