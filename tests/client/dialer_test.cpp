// The Dialer and the dial functions: the TLS checks and limits of every connection to the service,
// the relay stream's reads, and the pinned transport (the IPv4 addresses of the server's name in
// resolver order, and the dialer that ignores the requested host and tries those addresses in
// turn).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/context_asio.hpp"
#include "client/dialer.hpp"
#include "client/tls_stream.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

TEST(Dialer, TLSChecksTheName) {
  testing::ServiceRunner svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.trustCA();
  asio::io_context io;
  Dialer dialer(io.get_executor(), [](Ctx ctx, std::string, std::string port) {
    return DefaultDial(std::move(ctx), "127.0.0.1", std::move(port));
  });
  const auto port = std::to_string(svc.port());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto s = RunOn(io, dialer.TLS(Context::Background(), host, port));
    EXPECT_TRUE(s) << host << ": " << s.error().text();
    auto h = RunOn(io, dialer.TLSStream(Context::Background(), host, port));
    EXPECT_TRUE(h) << host << ": " << h.error().text();
  }
  auto bad = RunOn(io, dialer.TLS(Context::Background(), "elsewhere.test", port));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("certificate"));
  auto badStream = RunOn(io, dialer.TLSStream(Context::Background(), "elsewhere.test", port));
  ASSERT_FALSE(badStream);
  EXPECT_THAT(badStream.error().text(), ::testing::HasSubstr("tls: failed to verify certificate"));
}

// A server that accepts and then says nothing: the TLS handshake ends with the caller's context.
TEST(Dialer, SilentServerEndsTheHandshakeWithTheContext) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(acc.local_endpoint().port());
  asio::ip::tcp::socket held(io);
  acc.async_accept(held, [](boost::system::error_code) {});
  Dialer dialer(io.get_executor());
  // The relays' kind of connection and the HTTPS client's.
  auto endsWithTheContext = [&](auto handshake) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300), io.get_executor());
    const auto start = Clock::now();
    auto r = RunOn(io, handshake(ctx));
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().text();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  };
  endsWithTheContext([&](Ctx ctx) { return dialer.TLS(ctx, "127.0.0.1", port); });
  endsWithTheContext([&](Ctx ctx) { return dialer.TLSStream(ctx, "127.0.0.1", port); });
}

// The relay stream's reads against a TLS server on a thread of its own that sends 1 MiB in
// large writes, waits for the client's one-byte answer (sent once everything has arrived), and
// then ends the connection in one of three ways. Every byte arrives, in order, before the end;
// the end is reported as what it was.
TEST(Dialer, RelayStreamReadsEverythingAndReportsHowTheServerEnded) {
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
    Dialer dialer(io.get_executor());
    auto t = RunOn(io, dialer.TLS(Context::Background(), "localhost", port));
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

TEST(PinnedTransport, KeepsIPv4Only) {
  asio::io_context io;
  auto lit = RunOn(io, transportDialer("https://127.0.0.1:8443"));
  ASSERT_TRUE(lit) << lit.error().text();
  EXPECT_THAT(lit->ips, ::testing::ElementsAre(asio::ip::make_address("127.0.0.1")));

  auto v6 = RunOn(io, transportDialer("https://[::1]:8443"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "服务器域名没有 IPv4 地址");

  auto bad = RunOn(io, transportDialer("https://no-such-host.invalid"));
  ASSERT_FALSE(bad);
}

TEST(PinnedTransport, PinnedDialerTriesAddressesInOrder) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(acc.local_endpoint().port());
  // 127.0.0.2 has nothing listening on that port: refused, then the next address is tried.
  auto dial = pinnedDialer({asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
  auto s = RunOn(io, dial(Context::Background(), "elsewhere.invalid", port));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));

  auto none = pinnedDialer({asio::ip::make_address("127.0.0.2")});
  auto r = RunOn(io, none(Context::Background(), "x", port));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("dial tcp 127.0.0.2:" + port + ": "));
}

}  // namespace
}  // namespace t31
