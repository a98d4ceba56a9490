// Feeds untrusted packets to the stack. The input is a sequence of packets, each preceded by its
// length (2 bytes, big-endian), so that later packets can hit state the earlier ones made. The
// handler echoes TCP and UDP so that the output paths run too. One io_context and one stack serve
// many inputs: the stack is reset (every flow ended, sequence numbers reseeded) around each.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/memory_link.hpp"
#include "netstack/stack.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/udp_conn.hpp"

namespace {

namespace asio = boost::asio;
using namespace t31::netstack;

class EchoHandler : public FlowHandler {
 public:
  explicit EchoHandler(asio::io_context& io) : io_(io) {}
  void HandleTCP(std::shared_ptr<TcpConn> c) override {
    asio::co_spawn(io_, [c]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        if (!co_await c->Write({buf.data(), *r})) break;
      }
      (void)c->CloseWrite();
      c->Close();
    }, asio::detached);
  }
  void HandleUDP(std::shared_ptr<UdpConn> u) override {
    asio::co_spawn(io_, [u]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(UdpConn::kMaxDatagram);
      auto r = co_await u->Read(buf);
      if (r) (void)u->Write({buf.data(), *r});
      u->Close();
    }, asio::detached);
  }

 private:
  asio::io_context& io_;
};

void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: at exit, the order of static destructors would pull the executor away from
  // the stack's pending work.
  static asio::io_context& io = *new asio::io_context;
  static EchoHandler& handler = *new EchoHandler(io);
  static std::shared_ptr<MemoryLink>& link = *new std::shared_ptr<MemoryLink>;
  static std::shared_ptr<Stack>& stack = *new std::shared_ptr<Stack>;
  static unsigned inputs = 0;
  if (!stack) {
    link = std::make_shared<MemoryLink>(1500);
    auto s = Stack::New(io.get_executor(), link, handler);
    if (!s) __builtin_trap();
    stack = *s;
  }
  stack->Reset(1);

  std::size_t i = 0;
  while (i + 2 <= size) {
    std::size_t n = static_cast<std::size_t>(data[i] << 8 | data[i + 1]);
    i += 2;
    if (n > size - i) n = size - i;
    stack->Input({data + i, n});
    stack->FlushAcks();
    drain(io);
    i += n;
  }

  // Every flow ends with the reset, the handlers' tasks with them. Now and then (and on the
  // first input, so that a replayed input checks it too) the stack is closed instead, with the
  // input's flows still open, and a new one takes its place.
  if (inputs++ % 256 == 0) {
    bool closed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await stack->Close();
      closed = true;
    }, asio::detached);
    drain(io);
    if (!closed) __builtin_trap();  // Close must not hang
    stack.reset();
  } else {
    stack->Reset(1);
    drain(io);
    if (stack->TcpConnections() != 0 || stack->UdpAssociations() != 0) __builtin_trap();
  }
  std::vector<std::uint8_t> out;
  while (link->Take(out)) {
  }
  return 0;
}
