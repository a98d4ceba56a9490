// The HTTPS client's hooks and TLS checks against the local service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "base/context_asio.hpp"
#include "client/client.hpp"
#include "client/tls_stream.hpp"
#include "tests/service/service_runner.hpp"
#include "tests/support/env.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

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

// The relay stream's reads against a TLS server on a thread of its own that sends 1 MiB in
// large writes, waits for the client's one-byte answer (sent once everything has arrived), and
// then ends the connection in one of three ways. Every byte arrives, in order, before the end;
// the end is reported as what it was.
TEST(HttpsClient, RelayStreamReadsEverythingAndReportsHowTheServerEnded) {
  testing::ServiceRunner svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.trustCA();
  enum class End { CloseNotify, BareClose, Reset };
  for (End end : {End::CloseNotify, End::BareClose, End::Reset}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context sio;
    asio::ssl::context sctx(asio::ssl::context::tls_server);
    sctx.use_certificate_chain_file((svc.dir() / "server.pem").string());
    sctx.use_private_key_file((svc.dir() / "server.key").string(), asio::ssl::context::pem);
    asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(acc.local_endpoint().port());
    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 7919);
    std::thread server([&] {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(sio);
      acc.accept(sock, ec);
      if (ec) return;
      asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), sctx);
      s.handshake(asio::ssl::stream_base::server, ec);
      for (std::size_t at = 0; !ec && at < data.size(); at += 65536) asio::write(s, asio::buffer(data.data() + at, 65536), ec);
      std::uint8_t answer = 0;
      asio::read(s, asio::buffer(&answer, 1), ec);
      if (end == End::CloseNotify) s.shutdown(ec);
      if (end == End::Reset) s.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
      s.next_layer().close(ec);
    });

    asio::io_context io;
    HttpsClient http(io.get_executor());
    auto t = RunOn(io, DialTLS(http, Context::Background(), "localhost", port));
    ASSERT_TRUE(t) << t.error().text();
    auto got = RunOn(io, [&]() -> asio::awaitable<std::pair<Bytes, boost::system::error_code>> {
      constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
      Bytes in;
      std::vector<std::uint8_t> buf(40000);
      for (;;) {
        auto [ec, n] = co_await t->async_read_some(asio::buffer(buf), tuple);
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) co_return std::pair{in, ec};
        if (in.size() == data.size()) {
          std::uint8_t answer = 1;
          auto [wec, w] = co_await t->async_write_some(asio::buffer(&answer, 1), tuple);
          if (wec) co_return std::pair{in, wec};
        }
      }
    }());
    boost::system::error_code ignored;
    t->Shutdown(ignored);  // the server's shutdown waits for this side's close_notify
    server.join();
    EXPECT_EQ(got.first, data);
    switch (end) {
      case End::CloseNotify:
        EXPECT_EQ(got.second, asio::error::eof) << got.second.message();
        break;
      case End::BareClose:  // an end without close_notify is an error, never a clean end
        EXPECT_NE(got.second, asio::error::eof) << got.second.message();
        EXPECT_EQ(got.second.category(), asio::error::get_ssl_category()) << got.second.message();
        break;
      case End::Reset:
#ifdef _WIN32
        // Wine, where the Windows build's tests run, reports a reset at times as a bare end of the
        // stream; only a real Windows machine shows what the system says there.
        EXPECT_NE(got.second, asio::error::eof) << got.second.message();
#else
        EXPECT_EQ(got.second, asio::error::connection_reset) << got.second.message();
#endif
        break;
    }
  }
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
