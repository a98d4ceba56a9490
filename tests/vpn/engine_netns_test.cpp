// The engine end to end, as root: a network namespace of the test's own with a real TUN device,
// the engine on it relaying through the local service on the namespace's loopback, and the
// kernel's sockets, curl and dig as the applications. Routes change inside that namespace only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client/client.hpp"
#include "netns.hpp"
#include "platform/driver.hpp"
#include "service_runner.hpp"
#include "support/skip.hpp"
#include "tests/vpn/engine_test_access.hpp"
#include "vpn/engine.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using t31::testing::Netns;
using t31::testing::ServiceRunner;

constexpr const char* kTun = "t31e2e0";

// Returns a connected blocking socket that the caller closes, or -1. The 10-second limits apply to
// later reads and writes and, through SO_SNDTIMEO on Linux, to connect itself, so a stalled tunnel
// fails a test instead of hanging it.
int Connect(const char* ip, std::uint16_t port, bool v6 = false) {
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool SendAll(int s, const std::vector<std::uint8_t>& d) {
  std::size_t off = 0;
  while (off < d.size()) {
    // MSG_NOSIGNAL turns a write on a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = ::send(s, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until EOF; false on an error or time-out.
bool ReadToEnd(int s, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  // The sum is cut to 8 bits. Without the last term the data would repeat every 256 bytes; i >> 9
  // adds one for each 512-byte block, so swapped neighbouring blocks show up in a comparison. With
  // seed 7, b[0] is 7, b[1] is 138 and b[512] is 8.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 9));
  return b;
}

// How a receiving application sees its connection end.
struct Ending {
  std::vector<std::uint8_t> data;
  ssize_t last = 0;  // 0 for FIN, -1 for an error
  int err = 0;       // errno of that error
};
Ending ReadUntilEnd(int s, std::size_t then, const std::function<void()>& atThen = {}) {
  Ending e;
  std::uint8_t buf[65536];
  bool called = false;
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      e.last = n;
      e.err = n < 0 ? errno : 0;
      return e;
    }
    e.data.insert(e.data.end(), buf, buf + n);
    if (!called && atThen && e.data.size() >= then) {
      called = true;
      atThen();
    }
  }
}

// The pending error of a socket (ECONNRESET once the peer's RST arrived), waiting up to `limit`.
int PendingError(int s, std::chrono::milliseconds limit) {
  pollfd p{s, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return err;
    ::poll(&p, 1, 20);
  }
  return 0;
}

class EngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create();
    if (!ns) T31_SKIP_WITHOUT("netns", ns.error().text());
    netns = std::move(*ns);
    ASSERT_TRUE(netns->Enter());
    if (auto st = platform::prepareDriver(); !st) T31_SKIP_WITHOUT("tun", st.error().text());

    service = std::make_unique<ServiceRunner>();
    ASSERT_TRUE(service->ok()) << service->error();
    service->trustCA();
    thread = std::thread([this] { io.run(); });

    auto c = Client::New(io.get_executor(), service->url(), service->svc().PublicKey());
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    auto login = Await(client->Login(Context::Background(), "alice", "alice-password"));
    ASSERT_TRUE(login) << login.error().text();
    auto proxies = Await(client->Proxies(Context::Background()));
    ASSERT_TRUE(proxies && !proxies->empty());
    client->ChooseExit(proxies->front().ID);

    auto dev = Await([&]() -> asio::awaitable<Result<std::shared_ptr<netstack::Link>>> {
      co_return platform::openTunDevice(co_await asio::this_coro::executor, kTun, 1500);
    }());
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(netns->Sh(std::string("ip link show ") + kTun + " >/dev/null"), 0);  // the device has its name
    // Addresses and routes of this namespace only: the test targets go into the tunnel.
    std::string t = kTun;
    ASSERT_EQ(netns->Sh("ip addr add 198.18.0.1/15 dev " + t + " && ip -6 addr add fd31:31::1/64 dev " + t +
                        " nodad && ip route add 1.1.1.0/24 dev " + t + " && ip route add 10.0.0.0/8 dev " + t +
                        " && ip -6 route add 2606:4700:4700::/48 dev " + t),
              0);
    auto v = Await([&]() -> asio::awaitable<Result<std::shared_ptr<VPN>>> {
      co_return VPN::Start(co_await asio::this_coro::executor, Context::Background(), *client, *dev, hooks);
    }());
    ASSERT_TRUE(v) << v.error().text();
    vpn = *v;
  }

  void TearDown() override {
    // Close needs the io thread to run its coroutine, so it must finish before io.stop; after the
    // stop this wait would never end.
    if (vpn) Await([&]() -> asio::awaitable<int> {
      co_await vpn->Close();
      co_return 0;
    }());
    vpn.reset();
    client.reset();
    work.reset();
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
    service.reset();
    if (netns) netns->Leave();
  }

  // Runs the coroutine on the io thread and blocks the caller for its result; an exception in it
  // is rethrown here. Calling this from the io thread would deadlock.
  template <class T>
  T Await(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // Waits until every flow has given its slot back, so the counters are final.
  bool Quiet() {
    for (int i = 0; i < 500 && vpn->SlotsInUse() != 0; ++i) std::this_thread::sleep_for(10ms);
    return vpn->SlotsInUse() == 0;
  }

  std::unique_ptr<Netns> netns;
  std::unique_ptr<ServiceRunner> service;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<Client> client;
  std::shared_ptr<VPN> vpn;
  EngineHooks hooks;  // the product's, unless a test's fixture changes them before SetUp
};

TEST_F(EngineNetns, CurlDigAndSocketsThroughTheTunnel) {
  std::string ca = service->svc().CACertPath().string();
  // HTTPS over TCP to an IPv4 and an IPv6 target.
  for (std::string addr : {"1.1.1.1", "[2606:4700:4700::1111]"}) {
    SCOPED_TRACE(addr);
    // --resolve pins the name to the address under test, so no DNS lookup is made and the
    // certificate is still checked against the name. Errors go to the captured output, so a
    // mismatch shows curl's own message.
    std::string out = netns->Output("curl -sS --max-time 15 -o /dev/null -w '%{http_code}' --cacert " + ca +
                                    " --resolve one.one.one.one:443:" + addr +
                                    " https://one.one.one.one/cdn-cgi/trace 2>&1");
    EXPECT_EQ(out, "200");
  }
  // A DNS query over UDP.
  std::string dns = netns->Output("dig +short +time=5 +tries=1 @1.1.1.1 example.com A 2>&1");
  // dig +short prints nothing for an empty answer but does print a time-out message, hence two
  // checks.
  EXPECT_FALSE(dns.empty());
  EXPECT_EQ(dns.find("timed out"), std::string::npos) << dns;
  EXPECT_EQ(vpn->Failures.load(), 0u) << vpn->FailureStats().Last;
  EXPECT_EQ(vpn->StopReason(), "");
}

TEST_F(EngineNetns, LargestDatagramWholeAndExactCounters) {
  ASSERT_TRUE(Quiet());
  auto tx0 = vpn->TX.load(), rx0 = vpn->RX.load();
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int big = 1 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7);
  ::inet_pton(AF_INET, "1.1.1.1", &a.sin_addr);
  // 65507 is the largest UDP payload over IPv4: 65535 - 20 bytes of IP header - 8 bytes of UDP
  // header. The buffer for the reply is larger, so that a longer one would show up in n.
  auto d = Pattern(65507, 7);
  ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 65507);
  std::vector<std::uint8_t> back(70000);
  ssize_t n = ::recv(s, back.data(), back.size(), 0);
  ::close(s);
  ASSERT_EQ(n, 65507);
  back.resize(65507);
  EXPECT_EQ(back, d);
  // The engine counts a datagram right after handing it on: give it the moment to do so.
  for (int i = 0; i < 100 && vpn->RX.load() - rx0 < 65507u; ++i) std::this_thread::sleep_for(10ms);
  // The counters hold payload bytes only, without IP and UDP headers.
  EXPECT_EQ(vpn->TX.load() - tx0, 65507u);
  EXPECT_EQ(vpn->RX.load() - rx0, 65507u);
}

TEST_F(EngineNetns, HalfCloseBothWaysAndCounters) {
  // The application finishes first: the echo target answers everything, then ends too.
  ASSERT_TRUE(Quiet());
  auto tx0 = vpn->TX.load(), rx0 = vpn->RX.load();
  int s = Connect("1.1.1.1", 7);
  ASSERT_GE(s, 0);
  auto d = Pattern(300000, 1);
  ASSERT_TRUE(SendAll(s, d));
  ::shutdown(s, SHUT_WR);
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(ReadToEnd(s, got));
  ::close(s);
  EXPECT_EQ(got, d);
  ASSERT_TRUE(Quiet());
  EXPECT_EQ(vpn->TX.load() - tx0, d.size());
  EXPECT_EQ(vpn->RX.load() - rx0, d.size());

  // The exit finishes first: a loopback server of the service greets, ends its side, and still
  // takes everything the application sends afterwards.
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  // Maps a public address to the loopback server, so the engine sees an ordinary public target and
  // does not filter it.
  ASSERT_TRUE(service->svc().relays().targets().Add("tcp", "[2606:4700:4700::1111]:8080", acc.local_endpoint()));
  std::promise<std::size_t> received;
  std::thread server([&] {
    boost::system::error_code ec;
    auto c = acc.accept(ec);
    if (ec) return received.set_value(0);
    asio::write(c, asio::buffer(std::string("bye")), ec);
    c.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      std::size_t n = c.read_some(asio::buffer(buf), ec);
      total += n;
      // read_some reports the application's end of stream as an error, so this is also the normal
      // way out.
      if (ec) break;
    }
    received.set_value(total);
  });
  tx0 = vpn->TX.load();
  rx0 = vpn->RX.load();
  s = Connect("2606:4700:4700::1111", 8080, true);
  ASSERT_GE(s, 0);
  got.clear();
  EXPECT_TRUE(ReadToEnd(s, got));  // the FIN arrives after the greeting
  EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
  auto more = Pattern(200000, 2);
  // The application's sending side is still open after it has seen the exit's FIN; these bytes
  // show that the engine did not close both directions.
  EXPECT_TRUE(SendAll(s, more));
  ::shutdown(s, SHUT_WR);
  auto fut = received.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), more.size());
  ::close(s);
  server.join();
  ASSERT_TRUE(Quiet());
  EXPECT_EQ(vpn->TX.load() - tx0, more.size());
  EXPECT_EQ(vpn->RX.load() - rx0, 3u);
  EXPECT_EQ(vpn->Failures.load(), 0u) << vpn->FailureStats().Last;
}

TEST_F(EngineNetns, NonPublicTargetsAreFilteredNeverRelayed) {
  auto filtered0 = vpn->Filtered.load();
  int s = Connect("10.0.0.1", 80);
  // Both outcomes are allowed: connect may fail, or succeed and then be closed without a byte.
  if (s >= 0) {
    std::vector<std::uint8_t> got;
    ReadToEnd(s, got);  // closed at once
    EXPECT_TRUE(got.empty());
    ::close(s);
  }
  netns->Sh("dig +time=1 +tries=1 @198.18.5.5 example.com >/dev/null 2>&1");
  // The bound stands for one TCP attempt and one UDP query. A filtered flow is not a failure, so
  // the failure count and the last failure text must stay untouched.
  EXPECT_GE(vpn->Filtered.load() - filtered0, 2u);
  EXPECT_EQ(vpn->Failures.load(), 0u);
  EXPECT_EQ(vpn->FailureStats().Last, "");
  EXPECT_TRUE(Quiet());
}

// A download ended on the exit's side in each way it can end. The target is a loopback server of
// the service's: it answers a request with 1 MiB, or with the first 384 KiB and then waits for the
// test to cut the relay, in one of the ways below, once the application has 128 KiB.
enum class Cut { None, TargetResets, ServiceGone, EngineStops, Disconnect };

class EngineNetnsDownload : public EngineNetns, public ::testing::WithParamInterface<Cut> {};

TEST_P(EngineNetnsDownload, OnlyTheExitsEndIsAFinEveryOtherEndAReset) {
  const Cut cut = GetParam();
  constexpr std::size_t kTotal = 1 << 20, kPart = 384 << 10, kCutAt = 128 << 10;
  const auto body = Pattern(kTotal, 5);
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(service->svc().relays().targets().Add("tcp", "1.1.1.1:9000", acc.local_endpoint()));
  std::promise<void> go;
  auto goFuture = go.get_future();
  std::promise<std::size_t> uploaded;
  std::thread server([&] {
    boost::system::error_code ec;
    auto c = acc.accept(ec);
    if (ec) return uploaded.set_value(0);
    char req[4];
    std::size_t total = asio::read(c, asio::buffer(req), ec);
    if (cut == Cut::None) {
      asio::write(c, asio::buffer(body), ec);
      c.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    } else {
      asio::write(c, asio::buffer(body.data(), kPart), ec);
      if (cut == Cut::TargetResets && goFuture.wait_for(20s) == std::future_status::ready) {
        c.set_option(asio::socket_base::linger(true, 0), ec);
        c.close(ec);
        return uploaded.set_value(total);
      }
    }
    char buf[4096];
    while (!ec) total += c.read_some(asio::buffer(buf), ec);
    uploaded.set_value(total);
  });

  int s = Connect("1.1.1.1", 9000);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendAll(s, {'G', 'E', 'T', '\n'}));
  Ending end = ReadUntilEnd(s, kCutAt, [&] {
    switch (cut) {
      case Cut::None: break;
      case Cut::TargetResets: go.set_value(); break;
      case Cut::ServiceGone: service.reset(); break;
      case Cut::EngineStops: VPN::TestAccess::stop(*vpn, StopCause::Of(AccountState::SessionChanged)); break;
      case Cut::Disconnect:
        Await([&]() -> asio::awaitable<int> {
          co_await vpn->Close();
          co_return 0;
        }());
        break;
    }
  });
  if (cut == Cut::None) {
    ::shutdown(s, SHUT_WR);
    EXPECT_EQ(end.last, 0) << std::strerror(end.err);
    EXPECT_EQ(end.data.size(), kTotal);
    EXPECT_TRUE(end.data == body);
  } else {
    // Whatever came is the start of the body; the end is an error, never the FIN of a whole one.
    EXPECT_EQ(end.last, -1) << "a clean end after " << end.data.size() << " bytes";
    EXPECT_EQ(end.err, ECONNRESET) << std::strerror(end.err);
    EXPECT_GE(end.data.size(), kCutAt);
    EXPECT_LE(end.data.size(), kPart);
    EXPECT_TRUE(std::equal(end.data.begin(), end.data.end(), body.begin()));
  }
  ::close(s);
  if (cut != Cut::TargetResets) {
    auto up = uploaded.get_future();
    EXPECT_EQ(up.wait_for(20s), std::future_status::ready);
    if (cut == Cut::None) {
      EXPECT_EQ(up.get(), 4u);
    }
  }
  server.join();
  if (cut == Cut::None || cut == Cut::TargetResets) {
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(vpn->Failures.load(), 0u) << vpn->FailureStats().Last;
  }
}

std::string CutName(const ::testing::TestParamInfo<Cut>& i) {
  static const char* const names[] = {"NormalEnd", "TargetResets", "ServiceGone", "EngineStops", "Disconnect"};
  return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Cuts, EngineNetnsDownload,
                         ::testing::Values(Cut::None, Cut::TargetResets, Cut::ServiceGone, Cut::EngineStops,
                                           Cut::Disconnect),
                         CutName);

// The application resets its connection halfway through an upload: the exit must not take that
// for the end of it, so the target sees a reset too, never a clean end after part of the data.
TEST_F(EngineNetns, ApplicationResetMidUploadReachesTheTargetAsAReset) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(service->svc().relays().targets().Add("tcp", "1.1.1.1:9001", acc.local_endpoint()));
  std::promise<std::pair<std::size_t, boost::system::error_code>> seen;
  std::promise<void> halfway;
  std::thread server([&] {
    boost::system::error_code ec;
    auto c = acc.accept(ec);
    std::size_t total = 0;
    bool told = false;
    char buf[65536];
    while (!ec) {
      total += c.read_some(asio::buffer(buf), ec);
      if (!told && total >= (64 << 10)) {
        told = true;
        halfway.set_value();
      }
    }
    if (!told) halfway.set_value();
    seen.set_value({total, ec});
  });
  int s = Connect("1.1.1.1", 9001);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendAll(s, Pattern(128 << 10, 3)));
  ASSERT_EQ(halfway.get_future().wait_for(20s), std::future_status::ready);
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);  // RST
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto [total, ec] = f.get();
  server.join();
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message() << " after " << total << " bytes";
  ASSERT_TRUE(Quiet());
}

// The drain time, here 1 s, passes with one direction still open: the application is reset, both
// when it had finished first and still waits for the rest of the answer, and when the exit had
// finished first (FIN) and the application was still sending.
class EngineNetnsShortDrain : public EngineNetns {
 protected:
  EngineNetnsShortDrain() { hooks.drainTime = 1s; }
};

TEST_F(EngineNetnsShortDrain, DrainTimePassingResetsTheConnection) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acc(sio, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(service->svc().relays().targets().Add("tcp", "1.1.1.1:9002", acc.local_endpoint()));
  for (bool appFirst : {true, false}) {
    SCOPED_TRACE(appFirst ? "the application finished first" : "the exit finished first");
    std::promise<void> stop;
    std::thread server([&, f = stop.get_future()]() mutable {
      boost::system::error_code ec;
      auto c = acc.accept(ec);
      // A part of the answer, and (when the exit is to finish first) the end of it.
      asio::write(c, asio::buffer(std::string("part")), ec);
      if (!appFirst) c.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      f.wait_for(20s);
    });
    int s = Connect("1.1.1.1", 9002);
    ASSERT_GE(s, 0);
    auto t0 = std::chrono::steady_clock::now();
    if (appFirst) {
      ASSERT_TRUE(SendAll(s, {'q'}));
      ::shutdown(s, SHUT_WR);
      Ending end = ReadUntilEnd(s, 0);
      EXPECT_EQ(std::string(end.data.begin(), end.data.end()), "part");
      EXPECT_EQ(end.last, -1) << "a clean end";
      EXPECT_EQ(end.err, ECONNRESET) << std::strerror(end.err);
    } else {
      Ending end = ReadUntilEnd(s, 0);
      EXPECT_EQ(std::string(end.data.begin(), end.data.end()), "part");
      EXPECT_EQ(end.last, 0);  // the exit's end
      ASSERT_TRUE(SendAll(s, {'m', 'o', 'r', 'e'}));
      // Linux reports a reset that arrives after the peer's FIN as EPIPE.
      EXPECT_EQ(PendingError(s, 5000ms), EPIPE);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s);
    ::close(s);
    stop.set_value();
    server.join();
    ASSERT_TRUE(Quiet());
  }
}

}  // namespace
}  // namespace t31
