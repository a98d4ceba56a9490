// bench_netstack forward TUN   — runs the stack on a new TUN device in the current namespace and
//                                forwards every TCP flow to 127.0.0.1 at the same port (port 9
//                                is held open and drained instead); prints "ready".
// bench_netstack hold ADDR PORT N — opens N connections, prints "held N", waits for end of input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "netstack/stack.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/udp_conn.hpp"
#include "platform/linux/tun_device.hpp"

namespace asio = boost::asio;
using namespace t31::netstack;

namespace {

// Bridges each TCP flow from the stack to a loopback socket with one coroutine per direction, and
// closes UDP flows at once. The coroutines use io_ through this object, so it has to outlive them.
class Forwarder : public FlowHandler {
 public:
  explicit Forwarder(asio::io_context& io) : io_(io) {}
  void HandleTCP(std::shared_ptr<TcpConn> c) override { asio::co_spawn(io_, run(std::move(c)), asio::detached); }
  void HandleUDP(std::shared_ptr<UdpConn> u) override { u->Close(); }

 private:
  asio::awaitable<void> run(std::shared_ptr<TcpConn> c) {
    // This port needs no local server: data is read and dropped until Read fails, which keeps idle
    // flows open for as long as the peer holds them.
    if (c->Destination().port == 9) {
      std::vector<std::uint8_t> buf(512);
      while (co_await c->Read(buf)) {
      }
      c->Close();
      co_return;
    }
    // Shared by the two directions, which may end in either order; the last one to finish releases
    // the socket.
    auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
    auto [ec] = co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), c->Destination().port},
                                             asio::as_tuple(asio::use_awaitable));
    // With no local listener the flow is aborted, so the peer isn't left with a connection nobody
    // serves.
    if (ec) {
      c->Abort();
      co_return;
    }
    // This coroutine carries flow to socket while the loop further down carries socket to flow, so
    // a stalled direction does not hold up the other.
    asio::co_spawn(io_, [c, sock]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        auto [e, n] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
        if (e) break;
      }
      boost::system::error_code ignored;
      // Only the sending half is closed: the local server sees the end of the input and can still
      // send its reply. The error_code overload keeps an already broken socket from throwing.
      sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }, asio::detached);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [e, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // End of stream arrives as an error too, and the write side of the flow is then closed to
      // pass it on.
      if (e) break;
      if (!co_await c->Write({buf.data(), n})) break;
    }
    (void)c->CloseWrite();
  }
  asio::io_context& io_;
};

int forward(const char* tunName) {
  asio::io_context io;
  auto tun = t31::platform::TunDevice::Open(io.get_executor(), tunName, 1500);
  if (!tun) {
    std::fprintf(stderr, "%s\n", tun.error().text().c_str());
    return 1;
  }
  Forwarder handler(io);
  auto stack = Stack::New(io.get_executor(), *tun, handler);
  if (!stack) {
    std::fprintf(stderr, "%s\n", stack.error().text().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait is for one signal only. Closing the stack has to be awaited, hence the coroutine
  // started from the handler.
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await (*stack)->Close();
      (*tun)->Close();
      // Open flows may still have pending operations that would keep run() from returning.
      io.stop();
    }, asio::detached);
  });
  std::printf("ready\n");
  // Stdout is buffered when it is a pipe, so a waiting script would not see the line without the
  // flush.
  std::fflush(stdout);
  io.run();
  // Read after run() has returned, when no handler on this loop can still change the counters.
  auto s = (*stack)->Stats();
  std::fprintf(stderr, "packets in=%llu out=%llu retransmits=%llu malformed=%llu\n",
               static_cast<unsigned long long>(s.packetsIn), static_cast<unsigned long long>(s.packetsOut),
               static_cast<unsigned long long>(s.tcpRetransmits), static_cast<unsigned long long>(s.malformed));
  return 0;
}

// Opens n connections one by one and keeps them until standard input ends, so that a caller can
// measure the far side while they are held.
int hold(const char* addr, int port, int n) {
  // Each connection takes a descriptor, and 100 are left for everything else: n = 10000 asks for
  // 10100.
  rlimit rl{static_cast<rlim_t>(n + 100), static_cast<rlim_t>(n + 100)};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The first failure ends the run, so "held" is printed only when all n connections exist;
    // process exit closes those already open.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("connect");
      return 1;
    }
    (void)!::write(fd, "x", 1);
    fds.push_back(fd);
  }
  std::printf("held %d\n", n);
  std::fflush(stdout);
  char c;
  // Input bytes are ignored; end of input or a read error ends the wait.
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument counts must match exactly; anything else falls through to the usage text and
  // status 2.
  if (argc == 3 && std::strcmp(argv[1], "forward") == 0) return forward(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: bench_netstack forward TUN | hold ADDR PORT N\n");
  return 2;
}
