// The stack behind a real TUN device in a network namespace of its own, with the Linux kernel's
// TCP/IP as the application side. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lossy_link.hpp"
#include "netns.hpp"
#include "netstack/stack.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/udp_conn.hpp"
#include "platform/linux/tun_device.hpp"
#include "support/skip.hpp"

namespace t31::netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using t31::testing::Netns;

// Tests act as applications through kernel sockets on the test thread, while a second thread runs
// the one io_context that drives the stack and the handler coroutines. Bytes leave a socket,
// follow the namespace's routes into the TUN device, pass an optional wrapping link and the stack,
// and reach the coroutine the test stored in TestHandler; replies take the same way back. Bulk
// payloads come from a seeded generator and are compared by digest, so neither side has to keep
// them. A test sets its handler before it dials, and looks at the stack's own state by running
// code on the stack's thread.
constexpr const char* kTun = "t31tun0";

// A byte stream anyone can regenerate, and a digest of what was seen.
struct Stream {
  std::uint64_t x;
  // The state advances once per byte, so filling in chunks gives the same bytes as one large fill,
  // whatever the chunk sizes. Seed 0 starts at x = 1; the three shifts turn it into 1082269761,
  // and shifting right by 11 and keeping the low byte gives 68 as the first byte.
  explicit Stream(std::uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(std::span<std::uint8_t> b) {
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<std::uint8_t>(x >> 11);
    }
  }
};
struct Digest {
  std::uint64_t h = 1469598103934665603ull, n = 0;
  // Each byte is mixed into the running hash before the multiply, so the result depends on the
  // order of bytes but not on how they were split into calls. Two digests are equal only if the
  // byte counts agree too.
  void Add(std::span<const std::uint8_t> b) {
    for (auto c : b) h = (h ^ c) * 1099511628211ull;
    n += b.size();
  }
  bool operator==(const Digest&) const = default;
};

// Handlers are coroutines chosen per test.
class TestHandler : public FlowHandler {
 public:
  explicit TestHandler(asio::io_context& io) : io_(io) {}
  // A lambda that is itself a coroutine keeps its captures in this function object, not in the
  // coroutine frame, so the object must not be replaced while such a coroutine still uses them.
  std::function<asio::awaitable<void>(std::shared_ptr<TcpConn>)> tcp;
  std::function<asio::awaitable<void>(std::shared_ptr<UdpConn>)> udp;
  std::atomic<int> tcpCount{0}, udpCount{0};
  void HandleTCP(std::shared_ptr<TcpConn> c) override {
    ++tcpCount;
    // The coroutine runs on io_, the stack's own thread, so a handler that blocks instead of
    // awaiting would stop the stack as well.
    if (tcp) asio::co_spawn(io_, tcp(std::move(c)), asio::detached);
    else c->Close();
  }
  void HandleUDP(std::shared_ptr<UdpConn> c) override {
    ++udpCount;
    if (udp) asio::co_spawn(io_, udp(std::move(c)), asio::detached);
    else c->Close();
  }

 private:
  asio::io_context& io_;
};

asio::awaitable<void> Echo(std::shared_ptr<TcpConn> c) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    // End of stream and a failed connection both end the loop. After a normal end, CloseWrite
    // finishes the echo's direction, so the application reads end of stream after its last echoed
    // byte.
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write({buf.data(), *r})) break;
  }
  (void)c->CloseWrite();
  c->Close();
}

asio::awaitable<void> EchoUdp(std::shared_ptr<UdpConn> u) {
  std::vector<std::uint8_t> buf(UdpConn::kMaxDatagram);
  for (;;) {
    // The deadline is renewed for each datagram, so a flow ends after 5 s of silence, not 5 s
    // after it began.
    u->SetReadDeadline(Clock::now() + 5s);
    auto r = co_await u->Read(buf);
    if (!r) break;
    if (!u->Write({buf.data(), *r})) break;
  }
  u->Close();
}

// Blocking kernel sockets for the application side.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping leaves the old descriptor in o, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A colon selects IPv6. The caller must pass the returned len on to the socket call, since
// sockaddr_storage is larger than either real address.
sockaddr_storage Addr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

void Timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns an Fd holding -1 if the connection fails; s then closes the unused socket. The timeouts
// are set before connect because on Linux the send timeout also bounds the connect, so an
// unanswered SYN fails the test instead of hanging it.
Fd Dial(const std::string& ip, std::uint16_t port) {
  socklen_t len;
  auto ss = Addr(ip, port, len);
  Fd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Timeouts(s.fd, 30);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  return s;
}

// A blocking send may still take only part of the data, so the rest is offered again. MSG_NOSIGNAL
// turns a write to a broken connection into a false result; otherwise SIGPIPE would end the whole
// test process.
bool SendAll(int fd, std::span<const std::uint8_t> d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d = d.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until EOF (true) or an error (false).
bool RecvToEof(int fd, Digest& d, std::string* text = nullptr) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    // This includes the receive timeout set by Dial, so a stalled transfer ends as a failure.
    if (n < 0) return false;
    d.Add({buf.data(), static_cast<std::size_t>(n)});
    if (text) text->append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
  }
}

class TunStack : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }

  // wrap may put another link between the device and the stack; with a null wrap the stack works
  // on the device directly. The I/O thread starts last, once the device, the routes and the stack
  // exist.
  void Start(std::function<std::shared_ptr<Link>(std::shared_ptr<Link>)> wrap, StackOptions options = {},
             bool offload = true) {
    auto ns = Netns::Create();
    if (!ns) T31_SKIP_WITHOUT("netns", ns.error().text());
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->Enter().has_value());
    auto tun = platform::TunDevice::Open(io_.get_executor(), kTun, 1500, offload);
    ASSERT_TRUE(tun.has_value()) << tun.error().text();
    tun_ = *tun;
    ASSERT_EQ(ns_->Sh(std::string("ip addr add 10.77.0.1/32 dev ") + kTun +
                      " && ip route add 198.18.0.0/16 dev " + kTun + " src 10.77.0.1" +
                      " && ip -6 addr add fd77::1/128 dev " + kTun + " nodad" +
                      " && ip -6 route add fd99::/64 dev " + kTun + " src fd77::1"),
              0);
    link_ = wrap ? wrap(tun_) : tun_;
    auto stack = Stack::New(io_.get_executor(), link_, handler_, options);
    ASSERT_TRUE(stack.has_value()) << stack.error().text();
    stack_ = *stack;
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The thread is not joinable when Start skipped or failed early; then there is no running
    // stack to close and only the resets below apply.
    if (thread_.joinable()) {
      std::promise<void> closed;
      // The stack is closed on its own thread and awaited before the device goes away, while io_
      // still runs. Stopping io_ first would leave this coroutine suspended and the wait below
      // would never return.
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        co_await stack_->Close();
        tun_->Close();
        closed.set_value();
      }, asio::detached);
      closed.get_future().wait();
      work_.reset();
      io_.stop();
      thread_.join();
    }
    stack_.reset();
    tun_.reset();
    link_.reset();
    ns_.reset();  // leaves and deletes the namespace
  }

  void BulkBothWays(std::uint64_t bytes4, std::uint64_t bytes6);

  // Runs f on the stack's thread and returns its result.
  template <class F>
  auto OnStack(F f) {
    // The caller blocks until io_ has run the task, so this must not be called from a handler or
    // before the I/O thread has started: it would wait for itself or for nobody. An exception
    // thrown by f comes back through the future.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while no work is pending, such as before the first packet.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  TestHandler handler_{io_};
  std::unique_ptr<Netns> ns_;
  std::shared_ptr<platform::TunDevice> tun_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Stack> stack_;
  std::thread thread_;
};

// The handler's side of the transfer tests. The first byte the application sends says what to do:
// 'U' sink everything, then answer with the digest; 'D' send the amount that follows, finish
// first, and keep reading what the application sends after that.
struct Transfer {
  // Set only by a 'D' transfer, with the bytes read after the handler finished sending, or with an
  // error text in angle brackets.
  std::promise<std::string> afterFin;
  static asio::awaitable<void> Run(std::shared_ptr<TcpConn> c, Transfer* t) {
    std::vector<std::uint8_t> buf(65536);
    // At most 9 bytes are read: the command and, for 'D', an 8-byte length. For 'U' the bytes
    // behind the command are already payload, so a full read of 9 brings 8 payload bytes, which
    // are added to the digest before the loop.
    auto r = co_await c->Read({buf.data(), 9});
    if (!r || *r < 1) co_return;
    std::size_t have = *r;
    // TCP keeps no message boundaries, so the 9-byte request may come in pieces. With 4 bytes in
    // hand, the next read asks for 5 and appends them at offset 4.
    while (buf[0] == 'D' && have < 9) {
      auto more = co_await c->Read({buf.data() + have, 9 - have});
      if (!more) co_return;
      have += *more;
    }
    if (buf[0] == 'U') {
      Digest d;
      d.Add({buf.data() + 1, have - 1});
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) {
          // Only a proper end of stream earns a reply. After any other error the coroutine ends
          // without one, and the uploader's check for 16 bytes fails.
          if (!n.error().is(ErrEOF())) co_return;
          break;
        }
        d.Add({buf.data(), *n});
      }
      std::uint8_t out[16];
      // Hash and count travel in host byte order, which works because both ends are in the same
      // process.
      std::memcpy(out, &d.h, 8);
      std::memcpy(out + 8, &d.n, 8);
      co_await c->Write(out);
      (void)c->CloseWrite();
    } else {
      std::uint64_t total;
      std::memcpy(&total, buf.data() + 1, 8);
      // The length doubles as the seed, so the downloader can regenerate the expected bytes from
      // the number it asked for.
      Stream s(total);
      std::uint64_t sent = 0;
      while (sent < total) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
        s.Fill({buf.data(), n});
        auto w = co_await c->Write({buf.data(), n});
        if (!w) co_return;
        sent += *w;
      }
      (void)c->CloseWrite();
      std::string rest;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) {
          // Anything but the application's end of stream shows in the result.
          if (n.error().text() != ErrEOF().text()) rest += "<" + n.error().text() + ">";
          break;
        }
        rest.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      t->afterFin.set_value(rest);
    }
    c->Close();
  }
};

void Upload(const std::string& ip, std::uint64_t total) {
  auto s = Dial(ip, 5001);
  ASSERT_GE(s.fd, 0);
  std::vector<std::uint8_t> buf(65536);
  Stream gen(42);
  Digest want;
  ASSERT_TRUE(SendAll(s.fd, std::vector<std::uint8_t>{'U'}));
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
    gen.Fill({buf.data(), n});
    want.Add({buf.data(), n});
    ASSERT_TRUE(SendAll(s.fd, {buf.data(), n})) << "after " << sent;
    sent += n;
  }
  // The handler answers only after end of stream. Without this half-close it would go on reading
  // while the application waits for the reply, until the receive timeout.
  ASSERT_EQ(::shutdown(s.fd, SHUT_WR), 0);
  Digest ignore;
  std::string reply;
  ASSERT_TRUE(RecvToEof(s.fd, ignore, &reply));
  ASSERT_EQ(reply.size(), 16u);
  Digest got;
  std::memcpy(&got.h, reply.data(), 8);
  std::memcpy(&got.n, reply.data() + 8, 8);
  EXPECT_EQ(got.n, total);
  EXPECT_TRUE(got == want) << "upload arrived damaged";
}

void Download(const std::string& ip, std::uint64_t total, Transfer& t) {
  auto s = Dial(ip, 5001);
  ASSERT_GE(s.fd, 0);
  std::uint8_t req[9] = {'D'};
  std::memcpy(req + 1, &total, 8);
  ASSERT_TRUE(SendAll(s.fd, req));
  Digest got;
  // Returns once the handler has closed its sending side; the socket stays open for writing, which
  // the last part of this test needs.
  ASSERT_TRUE(RecvToEof(s.fd, got));
  Digest want;
  Stream gen(total);
  std::vector<std::uint8_t> buf(65536);
  for (std::uint64_t n = 0; n < total;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - n));
    gen.Fill({buf.data(), k});
    want.Add({buf.data(), k});
    n += k;
  }
  EXPECT_EQ(got.n, total);
  EXPECT_TRUE(got == want) << "download arrived damaged";
  // The handler finished first; the application still sends, then finishes.
  auto fut = t.afterFin.get_future();
  ASSERT_TRUE(SendAll(s.fd, std::vector<std::uint8_t>{'b', 'y', 'e'}));
  ASSERT_EQ(::shutdown(s.fd, SHUT_WR), 0);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "bye");
}

// Uploads and downloads over both families, and checks that every connection reached CLOSED (no
// TIME-WAIT on the passive side) and nothing arrived damaged.
void TunStack::BulkBothWays(std::uint64_t bytes4, std::uint64_t bytes6) {
  struct Case {
    std::string ip;
    std::uint64_t bytes;
  };
  for (const Case& c : {Case{"198.18.0.5", bytes4}, Case{"fd99::5", bytes6}}) {
    SCOPED_TRACE(c.ip);
    Transfer t;
    // This lambda is no coroutine: it passes conn and &t as arguments, which Run keeps in its own
    // frame. Replacing the handler for the next address therefore does not disturb a Run that is
    // just finishing.
    handler_.tcp = [&t](std::shared_ptr<TcpConn> conn) { return Transfer::Run(std::move(conn), &t); };
    Upload(c.ip, c.bytes);
    Download(c.ip, c.bytes, t);
  }
  // Connections close some time after the sockets do, so the count is polled for about 5 s (50
  // waits of 100 ms) before it is checked.
  for (int i = 0; i < 50 && OnStack([&] { return stack_->TcpConnections(); }) != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(OnStack([&] { return stack_->TcpConnections(); }), 0u);
  auto st = OnStack([&] { return stack_->Stats(); });
  EXPECT_EQ(st.malformed + st.badChecksum, 0u);
}

// Downloads leave as packets of many segments that the kernel takes whole.
TEST_F(TunStack, BulkTransfersAndHalfCloseBothWays) {
  BulkBothWays(100'000'000, 20'000'000);
  auto st = OnStack([&] { return stack_->Stats(); });
  EXPECT_GT(st.offloadWrites, 0u);
  EXPECT_EQ(st.linkWriteErrors, 0u);
}

// A device without virtio-net headers: one segment per packet, both ways.
class PlainTunStack : public TunStack {
 protected:
  void SetUp() override { Start(nullptr, {}, false); }
};

TEST_F(PlainTunStack, BulkTransfersWithoutOffload) {
  BulkBothWays(20'000'000, 20'000'000);
  EXPECT_EQ(OnStack([&] { return stack_->Stats().offloadWrites; }), 0u);
}

TEST_F(TunStack, CurlThroughForwarderToLoopbackServer) {
  // A loopback HTTP server inside the namespace.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Binding to port 0 let the kernel pick a free port. The URLs below carry it, and the forwarder
  // reads it back from the flow's destination.
  std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, [s = std::move(sock)]() mutable -> asio::awaitable<void> {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          req.append(buf, n);
        }
        std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nhello-t31";
        co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
      }, asio::detached);
    }
  }, asio::detached);

  // The forwarder: every flow goes to the loopback server, both directions with half-close.
  handler_.tcp = [&](std::shared_ptr<TcpConn> c) -> asio::awaitable<void> {
    auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
    // Only the destination port is kept; the address is replaced by loopback, so the IPv4 and the
    // IPv6 URL both end at the same server.
    auto [ec] = co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), c->Destination().port},
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c->Abort();
      co_return;
    }
    // One coroutine per direction, so that a direction waiting for data does not hold up the
    // other. Each holds shared pointers to both ends, which therefore live until the slower
    // direction is done.
    asio::co_spawn(io_, [c, sock]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(32768);
      for (;;) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        auto [e, n] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
        if (e) break;
      }
      boost::system::error_code ignored;
      // Passes the application's end of stream on to the server while the server's answer can
      // still flow back.
      sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }, asio::detached);
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      auto [e, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (e) break;
      if (!co_await c->Write({buf.data(), n})) break;
    }
    (void)c->CloseWrite();
  };
  // curl needs -g here because it would otherwise take the brackets of the IPv6 URL for a glob
  // pattern.
  for (std::string url : {"http://198.18.1.1:" + std::to_string(port) + "/",
                          "http://[fd99::1:1]:" + std::to_string(port) + "/"}) {
    EXPECT_EQ(ns_->Output("curl -sS -g --max-time 10 " + url), "hello-t31") << url;
  }
  // The accept loop uses the acceptor on the stack's thread, so it is closed there. That makes the
  // pending accept finish with an error, which ends the loop before the local acceptor is
  // destroyed.
  OnStack([&] {
    acceptor.close();
    return 0;
  });
}

TEST_F(TunStack, ResetsBothWays) {
  std::promise<std::string> readError;
  std::atomic<int> n{0};
  handler_.tcp = [&](std::shared_ptr<TcpConn> c) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(100);
    // The counter picks the role: the first connection waits to be reset by the application, the
    // second resets it.
    if (n++ == 0) {
      // The application aborts: the handler's read fails with the reset.
      for (;;) {
        auto r = co_await c->Read(buf);
        if (!r) {
          readError.set_value(r.error().text());
          co_return;
        }
      }
    }
    // The handler aborts after the first bytes.
    co_await c->Read(buf);
    c->Abort();
  };
  {
    auto s = Dial("198.18.0.7", 80);
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(SendAll(s.fd, std::vector<std::uint8_t>{'x'}));
    // Lingering with a timeout of zero makes close send a reset instead of a FIN. The close itself
    // is s going out of scope at the end of this block.
    linger lg{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  auto f = readError.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "connection reset by peer");

  auto s = Dial("fd99::7", 80);
  ASSERT_GE(s.fd, 0);
  ASSERT_TRUE(SendAll(s.fd, std::vector<std::uint8_t>{'x'}));
  std::uint8_t b;
  EXPECT_EQ(::recv(s.fd, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(TunStack, SlowHandlerStallsTheApplicationWithBoundedMemory) {
  std::promise<void> goRead;
  auto go = goRead.get_future().share();
  std::promise<Digest> received;
  std::shared_ptr<TcpConn> conn;
  handler_.tcp = [&](std::shared_ptr<TcpConn> c) -> asio::awaitable<void> {
    conn = c;
    // Wait without reading until the test says so.
    asio::steady_timer t(io_);
    // The wait polls with a timer because blocking on the future would hold the stack's thread,
    // and the stack could then neither fill its buffer nor close the window.
    while (go.wait_for(0s) != std::future_status::ready) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Digest d;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      d.Add({buf.data(), *r});
    }
    received.set_value(d);
    c->Close();
  };
  auto s = Dial("198.18.0.8", 9);
  ASSERT_GE(s.fd, 0);
  Stream gen(7);
  Digest want;
  std::vector<std::uint8_t> buf(65536);
  // Send without blocking until the application can send no more.
  std::uint64_t sent = 0;
  auto deadline = Clock::now() + 2s;
  std::vector<std::uint8_t> pending;
  while (Clock::now() < deadline) {
    // A chunk enters the digest when it is generated, so its unsent tail has to be kept and sent
    // before anything newer. If the kernel takes 40000 of 65536 bytes, the other 25536 stay here;
    // what is left at the end goes out once the handler reads.
    if (pending.empty()) {
      pending.resize(buf.size());
      gen.Fill(pending);
      want.Add(pending);
    }
    ssize_t n = ::send(s.fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      pending.erase(pending.begin(), pending.begin() + n);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // The last few bytes before a closed window may come only with the sender's next window
  // probe: give it time (under load it can take longer than the loop above).
  auto buffered = OnStack([&] { return conn ? conn->Buffered() : 0; });
  for (auto until = Clock::now() + 10s; buffered < stack_->Options().tcpReceiveBuffer && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    buffered = OnStack([&] { return conn ? conn->Buffered() : 0; });
  }
  EXPECT_EQ(buffered, stack_->Options().tcpReceiveBuffer) << "the window closes exactly at the buffer";
  // 64 MiB is far above what the kernel's and the stack's buffers should hold between them, so
  // reaching it would mean that nothing held the sender back.
  EXPECT_LT(sent, 64u << 20) << "the application must have been stopped";
  // Now the handler reads; everything arrives.
  goRead.set_value();
  ASSERT_TRUE(SendAll(s.fd, pending));
  // Another 4 MiB (64 times 65536) show that the window opens again and data keeps flowing after
  // the stall.
  for (int i = 0; i < 64; ++i) {
    gen.Fill(buf);
    want.Add(buf);
    ASSERT_TRUE(SendAll(s.fd, buf));
  }
  ::shutdown(s.fd, SHUT_WR);
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get() == want);
}

TEST_F(TunStack, SlowApplicationStallsTheHandlerWithBoundedMemory) {
  constexpr std::uint64_t kTotal = 16 << 20;
  std::atomic<std::uint64_t> written{0};
  std::shared_ptr<TcpConn> conn;
  handler_.tcp = [&](std::shared_ptr<TcpConn> c) -> asio::awaitable<void> {
    conn = c;
    Stream gen(9);
    std::vector<std::uint8_t> buf(32768);
    // 16 MiB is exactly 512 chunks of 32768 bytes, so the loop that rebuilds the expected data
    // below ends on the same byte.
    while (written < kTotal) {
      gen.Fill(buf);
      auto w = co_await c->Write(buf);
      if (!w) co_return;
      written += *w;
    }
    (void)c->CloseWrite();
    c->Close();
  };
  auto s = Dial("198.18.0.9", 19);
  ASSERT_GE(s.fd, 0);
  // A fixed receive buffer also turns off Linux's automatic growth, which could otherwise take in
  // much more of the data before the handler has to wait.
  int small = 65536;
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::this_thread::sleep_for(1500ms);  // the application does not read
  // Both values are taken in one task on the stack's thread, so they describe the same moment.
  auto [unacked, progress] = OnStack([&] {
    return std::pair{conn ? conn->Unacknowledged() : 0, written.load()};
  });
  EXPECT_LE(unacked, stack_->Options().tcpSendBuffer);
  EXPECT_LT(progress, kTotal) << "the handler's writes must wait";
  Digest got;
  ASSERT_TRUE(RecvToEof(s.fd, got));
  Digest want;
  Stream gen(9);
  std::vector<std::uint8_t> buf(32768);
  while (want.n < kTotal) {
    gen.Fill(buf);
    want.Add(buf);
  }
  EXPECT_TRUE(got == want);
}

TEST_F(TunStack, UdpDatagramsUpToTheLargest) {
  handler_.udp = EchoUdp;
  for (std::string ip : {"198.18.2.2", "fd99::2:2"}) {
    socklen_t len;
    auto to = Addr(ip, 7000, len);
    Fd s(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Timeouts(s.fd, 5);
    int big = 1 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // With the 1500-byte MTU, 1472 bytes plus 28 bytes of IPv4 and UDP headers fill one packet
    // exactly. Over IPv6 the headers take 48, so the same size already needs fragments, as the
    // larger ones do in both families.
    for (std::size_t size : {std::size_t{1}, std::size_t{1472}, std::size_t{9000}, UdpConn::kMaxDatagram}) {
      SCOPED_TRACE(ip + " " + std::to_string(size));
      std::vector<std::uint8_t> d(size);
      Stream(size).Fill(d);
      ASSERT_EQ(::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(size));
      // Larger than any UDP datagram, so a reply that is too long shows in n instead of being cut
      // to fit.
      std::vector<std::uint8_t> back(70000);
      ssize_t n = ::recv(s.fd, back.data(), back.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(size));
      back.resize(size);
      EXPECT_EQ(back, d);
    }
  }
  // Each address uses one socket for all sizes, so four datagrams share a flow and only two flows
  // reach the handler.
  EXPECT_EQ(handler_.udpCount.load(), 2);
}

TEST_F(TunStack, PingIsAnswered) {
  Fd s(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  ASSERT_GE(s.fd, 0);
  Timeouts(s.fd, 3);
  socklen_t len;
  auto to = Addr("198.18.3.3", 0, len);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    // An echo request: type 8, code 0, two checksum bytes still zero, identifier 0x3131, then the
    // sequence number and the payload. The checksum has to be computed while its own field is
    // zero.
    std::uint8_t req[16] = {8, 0, 0, 0, 0x31, 0x31, 0, static_cast<std::uint8_t>(seq), 'p', 'i', 'n', 'g'};
    // The 16-bit words are added and the carries folded back in. For seq 1 the sum is 0x11802,
    // which folds to 0x1803; its complement 0xE7FC is stored as E7 FC.
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += static_cast<std::uint32_t>(req[i] << 8 | req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = static_cast<std::uint8_t>(~sum >> 8);
    req[3] = static_cast<std::uint8_t>(~sum);
    ASSERT_EQ(::sendto(s.fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), len), 16);
    std::uint8_t reply[256];
    ssize_t n = ::recv(s.fd, reply, sizeof reply, 0);  // with the IP header
    ASSERT_GE(n, 20 + 16);
    // The low half of the first byte counts the IP header in 4-byte words. Without options it is
    // 5, so the ICMP type is at offset 20 and the low byte of the sequence number at 27.
    std::size_t ihl = (reply[0] & 0xf) * 4u;
    EXPECT_EQ(reply[ihl], 0) << "echo reply";
    EXPECT_EQ(reply[ihl + 7], seq);
    EXPECT_EQ(std::memcmp(reply + 12, "\xc6\x12\x03\x03", 4), 0) << "from the address pinged";
  }
}

TEST_F(TunStack, ThousandConcurrentConnections) {
  handler_.tcp = Echo;
  // Every connection holds a descriptor in this process until the end of the test, and a common
  // default limit of 1024 would leave little room beside 1000 of them.
  rlimit rl{8192, 8192};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kConns = 1000;
  std::vector<Fd> socks;
  for (int i = 0; i < kConns; ++i) {
    // Odd numbers go to IPv4 and even ones to IPv6. The port repeats every 50 connections, so 20
    // of them share each destination and differ only in their source port.
    socks.push_back(Dial(i % 2 ? "198.18.4.4" : "fd99::4:4", static_cast<std::uint16_t>(1000 + i % 50)));
    ASSERT_GE(socks.back().fd, 0) << "connection " << i;
  }
  EXPECT_EQ(OnStack([&] { return stack_->TcpConnections(); }), static_cast<std::size_t>(kConns));
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "conn-" + std::to_string(i);
    ASSERT_TRUE(SendAll(socks[i].fd, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}));
  }
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "conn-" + std::to_string(i);
    std::string got(msg.size(), '\0');
    // MSG_WAITALL waits for the whole message even if it arrives in pieces.
    ASSERT_EQ(::recv(socks[i].fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(got, msg);
    ::shutdown(socks[i].fd, SHUT_WR);
  }
  for (int i = 0; i < kConns; ++i) {
    char c;
    EXPECT_EQ(::recv(socks[i].fd, &c, 1, 0), 0) << "clean FIN on " << i;
  }
  socks.clear();
  for (int i = 0; i < 50 && OnStack([&] { return stack_->TcpConnections(); }) != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(OnStack([&] { return stack_->TcpConnections(); }), 0u);
  EXPECT_EQ(handler_.tcpCount.load(), kConns);
}

// The same transfers over a link that loses, duplicates and reorders packets both ways.
class LossyTunStack : public TunStack {
 protected:
  void SetUp() override {
    Start([this](std::shared_ptr<Link> tun) {
      // The fixed seed gives the link's random choices the same starting point in each run. The
      // typed pointer is kept because link_ only knows the general Link, without the counters.
      lossy_ = std::make_shared<testing::LossyLink>(tun, testing::LossyLink::Rates{}, 1234);
      return lossy_;
    });
  }
  std::shared_ptr<testing::LossyLink> lossy_;
};

TEST_F(LossyTunStack, EveryByteArrivesInOrder) {
  for (std::string ip : {"198.18.5.5", "fd99::5:5"}) {
    SCOPED_TRACE(ip);
    Transfer t;
    handler_.tcp = [&t](std::shared_ptr<TcpConn> conn) { return Transfer::Run(std::move(conn), &t); };
    Upload(ip, 4'000'000);
    Download(ip, 4'000'000, t);
  }
  auto [dropped, reordered, duplicated] = OnStack([&] {
    return std::tuple{lossy_->dropped, lossy_->reordered, lossy_->duplicated};
  });
  // These minimums show that the link really disturbed the traffic; without them the test could
  // pass over a link that had lost nothing.
  EXPECT_GT(dropped, 100u);
  EXPECT_GT(reordered, 100u);
  EXPECT_GT(duplicated, 100u);
  EXPECT_GT(OnStack([&] { return stack_->Stats().tcpRetransmits; }), 0u);
  EXPECT_GT(OnStack([&] { return stack_->Stats().offloadWrites; }), 0u);
}

}  // namespace
}  // namespace t31::netstack
