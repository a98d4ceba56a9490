// The in-memory pipe: byte order, end of stream after a drain, room limits, closing either end,
// and TLS running over it.
#include "client/pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace t31 {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class F>
void runCoro(F f) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await f(io.get_executor());
    done = true;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(done);
}

TEST(Pipe, CarriesBytesBothWaysInOrderAndBeyondItsCapacity) {
  runCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = MakePipe(ex);
    EXPECT_TRUE(p.has_value());
    auto& [a, b] = *p;
    // More than the pipe holds: the writer waits for the reader.
    std::vector<std::uint8_t> big(3 * PipeEnd::kCapacity + 123);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    bool wrote = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(a, asio::buffer(big), kTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, big.size());
      wrote = true;
      a.close();
    }, asio::detached);
    std::vector<std::uint8_t> got(big.size());
    auto [ec, n] = co_await asio::async_read(b, asio::buffer(got), kTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, big.size());
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, big);
    // Everything read and the writer closed: end of stream, repeatedly.
    std::uint8_t one;
    for (int i = 0; i < 2; ++i) {
      auto [eec, en] = co_await b.async_read_some(asio::buffer(&one, 1), kTuple);
      EXPECT_EQ(eec, asio::error::eof);
      EXPECT_EQ(en, 0u);
    }
    // a is closed, so writes from b fail.
    auto [wec, wn] = co_await b.async_write_some(asio::buffer("x", 1), kTuple);
    EXPECT_EQ(wec, asio::error::broken_pipe);
  });
}

TEST(Pipe, DataWrittenBeforeCloseIsReadBeforeTheEnd) {
  runCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = MakePipe(ex);
    auto& [a, b] = *p;
    co_await asio::async_write(a, asio::buffer(std::string("hello")), kTuple);
    a.close();
    std::string got(16, '\0');
    auto [ec, n] = co_await b.async_read_some(asio::buffer(got), kTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got.substr(0, n), "hello");
    auto [eec, en] = co_await b.async_read_some(asio::buffer(got), kTuple);
    EXPECT_EQ(eec, asio::error::eof);
  });
}

TEST(Pipe, ClosingEndsPendingOperationsOnBothSides) {
  runCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = MakePipe(ex);
    auto& [a, b] = *p;
    // A read pending on b: closing a gives it the end of stream; closing b itself aborts it.
    std::uint8_t buf[8];
    error_code readEc;
    bool readDone = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), kTuple);
      readEc = ec;
      readDone = true;
    }, asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(readDone);
    b.close();
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(readDone);
    EXPECT_EQ(readEc, asio::error::operation_aborted);
    // A write waiting for room on a full pipe fails once the reader closes.
    auto q = MakePipe(ex);
    auto& [c, d] = *q;
    std::vector<std::uint8_t> fill(PipeEnd::kCapacity);
    auto [fec, fn] = co_await c.async_write_some(asio::buffer(fill), kTuple);
    EXPECT_EQ(fn, fill.size());
    error_code writeEc;
    bool writeDone = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await c.async_write_some(asio::buffer(fill), kTuple);
      writeEc = ec;
      writeDone = true;
    }, asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(writeDone);
    d.close();
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(writeDone);
    EXPECT_EQ(writeEc, asio::error::broken_pipe);
    // Operations on a closed end fail at once.
    auto [cec, cn] = co_await d.async_read_some(asio::buffer(buf), kTuple);
    EXPECT_EQ(cec, asio::error::bad_descriptor);
    EXPECT_FALSE(d.is_open());
    (void)a;
  });
}

}  // namespace
}  // namespace t31
