// Client operations against the local service on loopback: real TLS, real Noise, real state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "base/base64.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using testing::RunOn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a real client against one in-process service to check sign-in, account, payment and session
// calls, how errors reach the caller, and how connections are kept and reused. The service is
// shared by the suite, while each test builds its own clients on the fixture's io_context and
// blocks on their coroutines through run(). Faults come from the service's switches, which must be
// set before the call they are meant to affect and are cleared around each test. ClientProbe gives
// the tests access to the client's key and its idle connections.
class ClientAPI : public ::testing::Test {
 protected:
  // The CA has to be trusted before the first client is built, because a client takes up its trust
  // at construction. If the service did not start, the assertion leaves here with the service's
  // own error text.
  static void SetUpTestSuite() {
    svc_ = new testing::ServiceRunner();
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    svc_->trustCA();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // A new setting replaces the previous one, so the empty object removes whatever fault an earlier
  // test left on the shared service.
  void SetUp() override { svc_->setSwitches("{}"); }
  void TearDown() override { svc_->setSwitches("{}"); }

  // An empty pin is replaced by the running service's own public key, so the built-in key is not
  // used here. Pass another key to make the server check fail at sign-in.
  std::unique_ptr<Client> newClient(std::string pin = {}) {
    if (pin.empty()) pin = svc_->svc().PublicKey();
    auto c = Client::New(io_.get_executor(), svc_->url(), pin);
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // Drives io_ until the coroutine has finished and hands back its result. The clients are built
  // on the same io_, so their network work advances only while something runs it.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return RunOn(io_, std::move(aw));
  }
  Status login(Client& c, std::string user = "alice", std::string pw = "alice-password") {
    return run(c.Login(Context::Background(), user, pw));
  }

  // Static because the suite-level setup fills it. io_ below is created anew for each test and
  // outlives the clients, which are locals of the test bodies.
  static testing::ServiceRunner* svc_;
  asio::io_context io_;
};
testing::ServiceRunner* ClientAPI::svc_ = nullptr;

// The steps depend on their order: sign-in supplies the token for the later calls, the balance is
// read before the purchase, and logout comes last because it ends the session.
TEST_F(ClientAPI, SignInAndEveryOperation) {
  auto c = newClient();
  auto bg = Context::Background();
  ASSERT_TRUE(login(*c)) << "login";
  EXPECT_EQ(c->Session().UserID, 1);
  EXPECT_EQ(c->Session().Username, "alice");
  EXPECT_EQ(c->Session().VIP, 2);
  EXPECT_EQ(c->Session().TrafficLimit, 100'000'000'000);
  EXPECT_FALSE(c->Session().Token.empty());
  // The session's key text must be the Base64 form of the public key that the client itself holds.
  EXPECT_EQ(Base64Encode(ClientProbe::Key(*c).Public), c->Session().PublicKey);
  EXPECT_TRUE(ParseRFC3339(c->Session().Expires));

  auto proxies = run(c->Proxies(bg));
  ASSERT_TRUE(proxies) << proxies.error().text();
  ASSERT_EQ(proxies->size(), 2u);
  EXPECT_EQ((*proxies)[0].ID, 1);
  EXPECT_EQ((*proxies)[0].IP, "127.0.0.1");
  EXPECT_EQ((*proxies)[1].LatencyMS, 35);

  auto acct = run(c->Account(bg));
  ASSERT_TRUE(acct) << acct.error().text();
  EXPECT_EQ(acct->ConcurrencyLimit, 256);
  EXPECT_EQ(acct->TrafficUsed, 1'500'000'000);
  EXPECT_EQ(acct->ServiceError, "");

  // With false the answer carries a null deposit address; the call with true further down must
  // return one.
  auto pay = run(c->Payment(bg, false));
  ASSERT_TRUE(pay) << pay.error().text();
  auto payV = boost::json::parse(*pay).as_object();
  EXPECT_TRUE(payV.at("deposit_address").is_null());
  EXPECT_EQ(payV.at("topup_amounts").as_array().size(), 6u);
  // Kept for the comparison after the purchases. The pending order made in between must not change
  // the balance.
  const auto before = payV.at("balance_micro").as_int64();

  auto addr = run(c->Payment(bg, true));
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_THAT(std::string(boost::json::parse(*addr).at("deposit_address").as_string()), StartsWith("T"));

  auto order = run(c->CreateOrder(bg, 10));
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ(boost::json::parse(*order).at("status").as_string(), "pending");
  // The amount is the same valid 10, so it is the order still pending that causes the refusal.
  auto second = run(c->CreateOrder(bg, 10));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有等待支付的订单，请先完成或等待其过期");
  // The first order is still pending here, yet the error is about the amount: an invalid amount is
  // reported ahead of the pending order.
  auto badAmount = run(c->CreateOrder(bg, 7));
  ASSERT_FALSE(badAmount);
  EXPECT_EQ(badAmount.error().text(), "充值金额无效");

  // A purchase retried with the same request key is charged once.
  auto buy1 = run(c->PurchasePlan(bg, 1, 5'000'000, "key-1"));
  ASSERT_TRUE(buy1) << buy1.error().text();
  auto buy2 = run(c->PurchasePlan(bg, 1, 5'000'000, "key-1"));
  ASSERT_TRUE(buy2) << buy2.error().text();
  // Both answers name the same purchase, and only the second call is a repeat. The balance then
  // drops by 5,000,000 once, not by 10,000,000.
  EXPECT_EQ(boost::json::parse(*buy1).at("purchase").at("id"), boost::json::parse(*buy2).at("purchase").at("id"));
  EXPECT_EQ(boost::json::parse(*buy2).at("repeated").as_bool(), true);
  auto after = boost::json::parse(*run(c->Payment(bg, false))).at("balance_micro").as_int64();
  EXPECT_EQ(before - after, 5'000'000);
  // A fresh request key makes this a new purchase instead of a repeat, so the expected price is
  // compared: 4,000,000 does not match the 5,000,000 paid above.
  auto wrongPrice = run(c->PurchasePlan(bg, 1, 4'000'000, "key-2"));
  ASSERT_FALSE(wrongPrice);
  EXPECT_EQ(wrongPrice.error().text(), "套餐价格已变化，请刷新后重试");

  ASSERT_TRUE(run(c->Logout(bg)));
  auto afterLogout = run(c->Account(bg));
  ASSERT_FALSE(afterLogout);
  EXPECT_EQ(afterLogout.error().text(), "会话已过期或账号设置已更新，请重新登录");
}

TEST_F(ClientAPI, RequestsOnTheWire) {
  // The service calls the observer while this thread is busy running io_, so the list of lines
  // needs a lock.
  std::mutex mu;
  std::vector<std::string> seen;
  svc_->svc().api().SetObserver([&](const std::string& line) {
    std::lock_guard lock(mu);
    seen.push_back(line);
  });
  auto c = newClient();
  auto bg = Context::Background();
  (void)run(c->Account(bg));  // before sign-in: no "token" key at all
  ASSERT_TRUE(login(*c));
  (void)run(c->Proxies(bg));
  (void)run(c->Payment(bg, true));
  (void)run(c->CreateOrder(bg, 20));
  (void)run(c->PurchasePlan(bg, 2, 13'500'000, "k"));
  (void)run(c->Logout(bg));
  // The observer holds references to mu and seen, so it is removed before these locals go away.
  svc_->svc().api().SetObserver(nullptr);
  std::lock_guard lock(mu);
  // ElementsAre demands exactly these lines in call order, so an extra or missing request fails
  // too. The key order inside each line counts as well, and fields that were not set are absent
  // instead of being sent as zero or empty.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        R"({"client_version":"1.7.0","op":"account"})",
                        R"({"client_version":"1.7.0","op":"login","username":"alice","password":"***"})",
                        R"({"client_version":"1.7.0","op":"proxies","token":"***"})",
                        R"({"client_version":"1.7.0","op":"payment_address","token":"***"})",
                        R"({"amount_units":20,"client_version":"1.7.0","op":"create_order","token":"***"})",
                        R"({"expected_price_micro":13500000,"request_key":"k","client_version":"1.7.0","plan_id":2,"op":"purchase_plan","token":"***"})",
                        R"({"client_version":"1.7.0","op":"logout","token":"***"})"));
}

TEST_F(ClientAPI, RefusalsPassVerbatimAndLeaveSessionAlone) {
  auto c = newClient();
  auto st = login(*c, "alice", "wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "账号或密码错误");
  EXPECT_EQ(c->Session().UserID, 0);
  // An unknown user gets the same text as a wrong password, so the answer does not tell which of
  // the two was wrong.
  auto unknown = login(*c, "nobody", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "账号或密码错误");

  auto noToken = run(c->Proxies(Context::Background()));
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(), "会话已过期或账号设置已更新，请重新登录");

  // Call sends a request as given, which lets the test use an operation the service does not know
  // and see its refusal come back unchanged.
  auto other = Request{};
  other.Op = "transfer";
  auto r = run(c->Call(Context::Background(), other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "不支持的操作");
}

// Service misbehaviours and the client's error for each.
TEST_F(ClientAPI, ServiceFaults) {
  struct Case {
    std::string switches;
    std::string want;  // exact text, or a prefix/substring as marked
    // Selects the comparison in the loop below. Prefix also requires a cause, whose text must make
    // up the rest of the message.
    enum { Exact, Prefix, Contains } how;
  };
  const std::vector<Case> cases = {
      {R"({"http_status":403})", "服务器返回 HTTP 403", Case::Exact},
      {R"({"http_status":500})", "服务器返回 HTTP 500", Case::Exact},
      {R"({"redirect":true})", "redirects are forbidden", Case::Contains},
      {R"({"oversize_body":true})", "服务器公钥验证失败: ", Case::Prefix},
      {R"({"other_static_key":true})", "服务器公钥验证失败: ", Case::Prefix},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.switches);
    svc_->setSwitches(tc.switches);
    // A new client for each case keeps connections and session state of the previous fault out of
    // this one.
    auto c = newClient();
    auto st = login(*c);
    ASSERT_FALSE(st);
    const auto& text = st.error().text();
    if (tc.how == Case::Exact) {
      EXPECT_EQ(text, tc.want);
    }
    if (tc.how == Case::Prefix) {
      EXPECT_THAT(text, StartsWith(tc.want));
      ASSERT_NE(st.error().cause(), nullptr);  // the Noise error stays reachable
      // The message is the prefix followed by the cause's text and nothing else, so wrapping loses
      // no detail.
      EXPECT_EQ(text, "服务器公钥验证失败: " + st.error().cause()->text());
    }
    if (tc.how == Case::Contains) {
      EXPECT_THAT(text, HasSubstr(tc.want));
    }
    EXPECT_EQ(c->Session().UserID, 0);
  }
}

// The pin is a well-formed key, so building the client succeeds; the mismatch shows only when
// sign-in talks to the service.
TEST_F(ClientAPI, WrongPinnedKey) {
  auto c = newClient("sdFXZWwnzIJuIy33vBD4jAh5+lJcjyZyKkAAA97MxkM=");
  auto st = login(*c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("服务器公钥验证失败: "));
}

TEST_F(ClientAPI, UnpaddedPublicKeyIsAMismatch) {
  auto c = newClient();
  ASSERT_TRUE(login(*c));
  // Token and key are copied before the second sign-in, so that a partly applied failure would
  // show as a difference.
  const auto session = c->Session().Token;
  const auto key = ClientProbe::Key(*c).Public;
  svc_->setSwitches(R"({"unpadded_public_key":true})");
  auto st = login(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "用户密钥不匹配");
  EXPECT_EQ(c->Session().Token, session);  // the failed sign-in changed nothing
  EXPECT_EQ(ClientProbe::Key(*c).Public, key);
}

// An expiry in the past does not stop the client from calling: account and logout still go out and
// succeed. The account's service error likewise arrives as data in a successful answer, not as a
// failed call.
TEST_F(ClientAPI, ServiceErrorAndExpiredSession) {
  svc_->setSwitches(R"({"service_error":"流量额度用完，请充值增加额度","session_expired":true})");
  auto c = newClient();
  ASSERT_TRUE(login(*c));
  EXPECT_EQ(c->Session().ServiceError, "流量额度用完，请充值增加额度");
  auto expires = ParseRFC3339(c->Session().Expires);
  ASSERT_TRUE(expires);
  EXPECT_LT(expires->UTC, std::chrono::system_clock::now());
  auto acct = run(c->Account(Context::Background()));
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->ServiceError, "流量额度用完，请充值增加额度");
  EXPECT_TRUE(run(c->Logout(Context::Background())));
}

TEST_F(ClientAPI, ConcurrentCallsShareThePoolWithinItsBound) {
  auto c = newClient();
  ASSERT_TRUE(login(*c));
  svc_->setSwitches(R"({"delay_ms":200})");  // keeps all calls in flight together
  // Must stay above kMaxIdlePerHost, or the limit on kept connections would not be reached.
  constexpr int kCalls = 12;
  // Plain integers are enough, since the coroutines run only on this thread, inside run_one()
  // below.
  int done = 0, okCount = 0;
  for (int i = 0; i < kCalls; i++) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          // The two calls have different result types, so each is reduced to bool to give the
          // conditional one type.
          bool ok = (i % 2 == 0) ? bool(co_await c->Account(Context::Background()))
                                 : bool(co_await c->Proxies(Context::Background()));
          okCount += ok;
          done++;
        },
        asio::detached);
  }
  // An io_context that ran out of work in an earlier run stays stopped, and run_one() would then
  // return at once without doing anything. restart() lets the loop make progress.
  io_.restart();
  while (done < kCalls) io_.run_one();
  EXPECT_EQ(okCount, kCalls);
  // Twelve connections were open at once; eight stay idle for reuse.
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), kMaxIdlePerHost);
  svc_->setSwitches("{}");
  ASSERT_TRUE(run(c->Account(Context::Background())));
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), kMaxIdlePerHost);  // reused, not a ninth
}

TEST_F(ClientAPI, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  auto c = newClient();
  // Set before sign-in, so the connection that sign-in leaves behind is already subject to the
  // short limit.
  ClientProbe::HTTP(*c).SetIdleTimeout(std::chrono::milliseconds(200));
  ASSERT_TRUE(login(*c));
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), 1u);
  // The wait of 500 ms is well past the 200 ms limit, and waiting on io_ instead of sleeping lets
  // the client's own handlers run meanwhile.
  asio::steady_timer t(io_, std::chrono::milliseconds(500));
  run([&]() -> asio::awaitable<bool> {
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
  }());
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), 0u);
  ASSERT_TRUE(run(c->Account(Context::Background())));  // and a new one is opened as needed
}

// Pinning the transport closes the connection kept from before: the next call dials through the
// pinned dialer, while TLS still checks the configured name.
TEST_F(ClientAPI, APinnedTransportCarriesTheNextCall) {
  auto c = newClient();
  ASSERT_TRUE(login(*c));
  ASSERT_EQ(ClientProbe::HTTP(*c).IdleConnections(), 1u);
  int dials = 0;
  PinnedTransport t;
  t.ips = {asio::ip::make_address("127.0.0.1")};
  // Counts the dials and passes them on to the real pinned dialer, so the test can tell a new
  // connection from a reused one.
  t.dial = [&dials, pinned = pinnedDialer(t.ips)](Ctx ctx, std::string host, std::string port) {
    ++dials;
    return pinned(std::move(ctx), std::move(host), std::move(port));
  };
  c->PinTransport(t);
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), 0u);
  ASSERT_TRUE(run(c->Account(Context::Background())));
  ASSERT_TRUE(run(c->Account(Context::Background())));
  EXPECT_EQ(dials, 1);  // and its connection is kept as before
}

TEST_F(ClientAPI, CallEndsWithItsContext) {
  auto c = newClient();
  ASSERT_TRUE(login(*c));
  // The answer is held back for 10 seconds, far longer than the 100 and 150 ms below, so the
  // context ends each call first.
  svc_->setSwitches(R"({"delay_ms":10000})");

  auto [ctx, cancel] = WithCancel(Context::Background());
  asio::steady_timer t(io_, std::chrono::milliseconds(100));
  // The timer runs on io_, which run() drives, so the cancel arrives while the account call is
  // waiting.
  t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
  auto r = run(c->Account(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled())) << r.error().text();

  // The same slow call now ends by its deadline and must report that sentinel, not cancellation.
  auto [tctx, tcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150), io_.get_executor());
  auto r2 = run(c->Account(tctx));
  tcancel();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(ErrDeadlineExceeded())) << r2.error().text();
  EXPECT_EQ(ClientProbe::HTTP(*c).IdleConnections(), 0u);  // an interrupted connection is never pooled
}

}  // namespace
}  // namespace t31
