// The HTTPS client against the local service: its dial function, its refusal of an untrusted
// server and of a failed dial, with the call's prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/client.hpp"
#include "client/https_client.hpp"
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

// A server the default trust does not know is refused, with the call's prefix.
TEST(HttpsClient, UntrustedServerFailsTheCall) {
  testing::ServiceRunner svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  asio::io_context io;
  t31::testing::setEnv("SSL_CERT_FILE", "/nonexistent");
  HttpsClient untrusting(io.get_executor());
  auto r = RunOn(io, untrusting.Post(Context::Background(), svc.url() + "/api/secure", "application/octet-stream", "x", 10));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Post \"" + svc.url() + "/api/secure\": "));
  svc.trustCA();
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
