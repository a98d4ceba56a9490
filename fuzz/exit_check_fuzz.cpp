// The exit check's readers of what the exit sends back: the HTTPS check's reply (status line,
// headers and up to 8,192 bytes of body, as they come out of TLS) and the DNS check's answer.
// The reply is fed through the same in-memory pipe that carries it in use.
//
// Input: one byte that picks the reader (even: the HTTPS reply; odd: the DNS answer to the query
// with ID 0xbeef), then the bytes as the exit sends them.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/check.hpp"
#include "client/check_reply.hpp"
#include "client/pipe.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context& io = *new asio::io_context;  // never destroyed: no teardown at exit
  if (size < 1) return 0;
  if (data[0] & 1) {
    (void)t31::ValidDNSAnswer({data + 1, size - 1}, 0xbeef);
    return 0;
  }

  auto pipe = t31::MakePipe(io.get_executor());
  if (!pipe) std::abort();
  t31::PipeEnd& local = pipe->first;
  t31::PipeEnd& relay = pipe->second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(relay, asio::buffer(data + 1, size - 1), asio::as_tuple(asio::use_awaitable));
    relay.close();
  }, asio::detached);
  std::optional<t31::Status> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await t31::ReadCheckReply(local, [](t31::Error e) { return e; });
  }, asio::detached);
  io.restart();
  while (!result) {
    if (io.run_one() == 0) std::abort();  // the reader neither finished nor waits for anything
  }
  local.close();
  relay.close();
  io.restart();
  io.poll();
  return 0;
}
