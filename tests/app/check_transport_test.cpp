// The pinned transport: IPv4 addresses of the server's name in resolver order, and the dialer
// that ignores the requested host and tries those addresses in turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/transport.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class T>
T Await(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  if (!out) std::abort();
  return std::move(*out);
}

TEST(Transport, KeepsIPv4Only) {
  asio::io_context io;
  auto lit = Await(io, transportDialer("https://127.0.0.1:8443"));
  ASSERT_TRUE(lit) << lit.error().text();
  EXPECT_THAT(lit->ips, ::testing::ElementsAre(asio::ip::make_address("127.0.0.1")));

  auto v6 = Await(io, transportDialer("https://[::1]:8443"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "服务器域名没有 IPv4 地址");

  auto bad = Await(io, transportDialer("https://no-such-host.invalid"));
  ASSERT_FALSE(bad);
}

TEST(Transport, PinnedDialerTriesAddressesInOrder) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(acc.local_endpoint().port());
  // 127.0.0.2 has nothing listening on that port: refused, then the next address is tried.
  auto dial = pinnedDialer({asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
  auto s = Await(io, dial(Context::Background(), "elsewhere.invalid", port));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));

  auto none = pinnedDialer({asio::ip::make_address("127.0.0.2")});
  auto r = Await(io, none(Context::Background(), "x", port));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("dial tcp 127.0.0.2:" + port + ": "));
}

}  // namespace
}  // namespace t31
