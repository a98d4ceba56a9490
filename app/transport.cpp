#include "app/transport.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/async_asio.hpp"
#include "base/context_asio.hpp"
#include "client/server_url.hpp"

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The coroutine reads ips from the closure, so the returned DialFunc has to stay alive until a
// dial it started has finished.
DialFunc pinnedDialer(std::vector<asio::ip::address> ips) {
  return [ips](Ctx ctx, std::string, std::string port) -> asio::awaitable<Result<tcp::socket>> {
    auto ex = co_await asio::this_coro::executor;
    unsigned long p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole string must be a number: "443x" leaves end short of the last character, an empty
    // port sets perr, and 70000 is over the limit.
    if (perr != std::errc() || end != port.data() + port.size() || p > 65535) {
      co_return fail("dial tcp: address " + port + ": invalid port");
    }
    std::optional<Error> last;
    for (const auto& ip : ips) {
      const std::string where = "dial tcp " + ip.to_string() + ":" + port + ": ";
      // Checked before each address, so an ended context stops the loop instead of starting
      // another attempt.
      if (auto e = ctx->err()) co_return fail(wrap(where, *e));
      CancelGuard guard(ctx, ex);
      beast::tcp_stream stream(ex);
      // The limit starts anew for each address: with three silent servers a dial can take about 3
      // × 8 = 24 seconds.
      stream.expires_after(kPinnedConnectTimeout);
      auto [ec] = co_await stream.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(p)),
                                                asio::bind_cancellation_slot(guard.slot(), kTuple));
      if (ec) {
        last = DialError(ctx, where, ec);
        continue;
      }
      // Taken out of the stream, which would otherwise close the connection when it is destroyed.
      tcp::socket sock = stream.release_socket();
      SetDialedOptions(sock);
      co_return std::move(sock);
    }
    // An empty last means the loop had no address at all; lists from transportDialer are not
    // empty.
    if (!last) co_return fail("dial tcp: no address to connect to");
    co_return fail(*last);
  };
}

asio::awaitable<Result<PinnedTransport>> transportDialer(std::string base) {
  auto u = ParseServerURL(base);
  if (!u || u->host.empty()) co_return fail("parse \"" + base + "\": invalid URL");
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The service name is empty because only the addresses are used; the port comes with each dial.
  auto [ec, results] = co_await resolver.async_resolve(u->host, "", kTuple);
  if (ec) co_return fail(wrap("lookup " + u->host + ": ", fromErrorCode(ec)));
  PinnedTransport t;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    // Mapped addresses are turned into plain IPv4 first, or the next line would drop them and the
    // duplicate test would miss them.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!a.is_v4()) continue;
    if (std::find(t.ips.begin(), t.ips.end(), a) == t.ips.end()) t.ips.push_back(a);
  }
  if (t.ips.empty()) co_return fail("服务器域名没有 IPv4 地址");
  t.dial = pinnedDialer(t.ips);
  co_return t;
}

void pinTransport(HttpsClient& http, const PinnedTransport& t) {
  // A connection left idle by the former dialer could otherwise serve a later call without going
  // through t.dial.
  http.CloseIdleConnections();
  http.SetDial(t.dial);
}

}  // namespace t31
