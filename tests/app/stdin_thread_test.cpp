// The reader thread of standard input: results reach the loop in the order asked for, a prompt
// ends with its context, and stopping wakes a read that waits for input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/input.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = StdinThread::Kind;

// Standard input is a pipe the test writes into.
class StdinThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    saved_ = dup(0);
    ASSERT_GE(dup2(fds[0], 0), 0);
    close(fds[0]);
    w_ = fds[1];
  }
  void TearDown() override {
    closeInput();
    dup2(saved_, 0);
    close(saved_);
  }
  void type(std::string_view s) { ASSERT_EQ(write(w_, s.data(), s.size()), ssize_t(s.size())); }
  void closeInput() {
    if (w_ >= 0) close(w_);
    w_ = -1;
  }

 private:
  int saved_ = -1, w_ = -1;
};

TEST_F(StdinThreadTest, ResultsReachTheLoopInOrderUpToTheEnd) {
  asio::io_context io;
  StdinThread in(io.get_executor());
  const auto loopThread = std::this_thread::get_id();
  std::vector<std::string> lines;
  int ends = 0;
  for (int i = 0; i < 3; ++i) {
    in.Request(Kind::Line, nullptr, [&](Result<std::string> r) {
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      if (r) {
        lines.push_back(*r);
      } else {
        EXPECT_TRUE(r.error().is(ErrEOF())) << r.error().text();
        ++ends;
      }
    });
  }
  type("one\ntwo\nthree without a line feed");
  closeInput();
  io.run();  // each pending result keeps the loop running until it has run
  EXPECT_THAT(lines, ::testing::ElementsAre("one\n", "two\n"));
  EXPECT_EQ(ends, 1);
}

TEST_F(StdinThreadTest, PromptEndsWithItsContextAndTakesNothing) {
  asio::io_context io;
  StdinThread in(io.get_executor());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<std::string>> got;
  auto prompt = [&](Ctx c) {
    asio::co_spawn(io, [&, c]() -> asio::awaitable<void> { got = co_await in.Read(Kind::Line, c); }, asio::detached);
  };
  prompt(ctx);
  asio::steady_timer t(io, 30ms);
  t.async_wait([cancel = cancel](boost::system::error_code) { cancel(); });
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(ErrCanceled())) << got->error().text();

  type("after\n");
  got.reset();
  prompt(nullptr);
  io.restart();
  io.run();
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, "after\n");
}

TEST_F(StdinThreadTest, StopWakesAReadWaitingForInputAndDropsItsResult) {
  asio::io_context io;
  bool ran = false;
  {
    StdinThread in(io.get_executor());
    in.Request(Kind::Line, nullptr, [&](Result<std::string>) { ran = true; });
    in.Request(Kind::Line, nullptr, [&](Result<std::string>) { ran = true; });
    std::this_thread::sleep_for(50ms);  // most likely blocked in the read by now; either way it ends
    in.stop();                          // joins: hangs here if the read is not woken
  }
  io.run();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace t31
