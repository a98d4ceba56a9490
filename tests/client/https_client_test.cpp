// The HTTPS client's hooks and TLS checks against the local service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "client/tls_stream.hpp"
#include "tests/service/service_runner.hpp"
#include "tests/support/env.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using testing::RunOn;

TEST(HttpsClient, DialFunctionCarriesEveryConnection) {
  testing::ServiceRunner svc("api.t31.test");  // a name that resolves nowhere
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.trustCA();
  asio::io_context io;
  std::vector<std::string> dialed;
  const auto port = std::to_string(svc.port());
  DialFunc pinned = [&](Ctx ctx, std::string host, std::string p) {
    dialed.push_back(host + ":" + p);
    return DefaultDial(std::move(ctx), "127.0.0.1", std::move(p));
  };
  auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey(), pinned);
  ASSERT_TRUE(c);
  ASSERT_TRUE(RunOn(io, (*c)->Login(Context::Background(), "alice", "alice-password")));
  ASSERT_TRUE(RunOn(io, (*c)->Account(Context::Background())));
  // The certificate was checked for the configured name, and the second call reused the
  // connection.
  EXPECT_THAT(dialed, ::testing::ElementsAre("api.t31.test:" + port));
}

TEST(HttpsClient, TLSChecksTheName) {
  testing::ServiceRunner svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.trustCA();
  asio::io_context io;
  HttpsClient http(io.get_executor(), [](Ctx ctx, std::string, std::string port) {
    return DefaultDial(std::move(ctx), "127.0.0.1", std::move(port));
  });
  const auto port = std::to_string(svc.port());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto s = RunOn(io, DialTLS(http, Context::Background(), host, port));
    EXPECT_TRUE(s) << host << ": " << s.error().text();
  }
  auto bad = RunOn(io, DialTLS(http, Context::Background(), "elsewhere.test", port));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("certificate"));

  // A server the default trust does not know is refused as well.
  t31::testing::setEnv("SSL_CERT_FILE", "/nonexistent");
  HttpsClient untrusting(io.get_executor());
  auto r = RunOn(io, untrusting.Post(Context::Background(), svc.url() + "/api/secure", "application/octet-stream", "x", 10));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Post \"" + svc.url() + "/api/secure\": "));
  svc.trustCA();
}

// A server that accepts and then says nothing: the TLS handshake ends with the caller's context.
TEST(HttpsClient, SilentServerEndsTheHandshakeWithTheContext) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(acc.local_endpoint().port());
  asio::ip::tcp::socket held(io);
  acc.async_accept(held, [](boost::system::error_code) {});
  HttpsClient http(io.get_executor());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300), io.get_executor());
  const auto start = Clock::now();
  auto r = RunOn(io, DialTLS(http, ctx, "127.0.0.1", port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  cancel();
}

TEST(HttpsClient, DialFailureEndsTheCall) {
  asio::io_context io;
  HttpsClient http(io.get_executor(), [](Ctx, std::string, std::string) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    co_return fail("no route for this test");
  });
  auto r = RunOn(io, http.Post(Context::Background(), "https://127.0.0.1:1/api/secure", "application/octet-stream", "x", 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Post \"https://127.0.0.1:1/api/secure\": no route for this test");
}

}  // namespace
}  // namespace t31
