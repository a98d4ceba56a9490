#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace t31 {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error root("连接失败");
  Error mid = wrap("IPv4 HTTPS 检测失败：", root);
  // The optional third argument is a suffix, so the text nests as outer prefix, middle text,
  // suffix, while both inner errors stay findable.
  Error top = wrap("外层: ", mid, " (重试)");
  EXPECT_EQ(top.text(), "外层: IPv4 HTTPS 检测失败：连接失败 (重试)");
  EXPECT_TRUE(top.is(root));
  EXPECT_TRUE(top.is(mid));
  EXPECT_FALSE(root.is(top));
  // Same text, different identity: not the same error.
  EXPECT_FALSE(top.is(Error("连接失败")));
}

TEST(Error, KindSurvivesWrapping) {
  Error plain("value out of range");
  EXPECT_EQ(plain.kind(), ErrorKind::Other);  // the text alone makes no kind
  Error range(ErrorKind::OutOfRange, "value out of range");
  Error wrapped = wrap("flag -n: ", range);
  EXPECT_EQ(wrapped.kind(), ErrorKind::OutOfRange);
}

TEST(Error, SentinelsAndErrorCodes) {
  EXPECT_EQ(ErrEOF().text(), "EOF");
  Error eof = fromErrorCode(boost::asio::error::eof);
  EXPECT_EQ(eof.text(), "EOF");
  // Matching goes by identity, so equal text is not enough: the Asio code has to be mapped onto
  // the shared sentinel.
  EXPECT_TRUE(eof.is(ErrEOF()));
  EXPECT_TRUE(fromErrorCode(boost::asio::error::operation_aborted).is(ErrCanceled()));
  EXPECT_TRUE(fromErrorCode(boost::asio::error::timed_out).is(ErrDeadlineExceeded()));
  Error refused = fromErrorCode(boost::asio::error::connection_refused);
  // Connection refused is not folded into the EOF sentinel and keeps its Asio code.
  EXPECT_EQ(refused.code(), boost::asio::error::connection_refused);
  EXPECT_FALSE(refused.is(ErrEOF()));
}

// The connection sentinels keep the texts that people and the window see, are told apart by
// identity however they are wrapped, and a time-out is also a passed deadline.
TEST(Error, ConnectionSentinels) {
  EXPECT_EQ(ErrClosed().text(), "use of closed network connection");
  EXPECT_EQ(ErrTimeout().text(), "i/o timeout");
  Error dial = wrap("dial tcp 203.0.113.7:443: ", ErrTimeout());
  EXPECT_EQ(dial.text(), "dial tcp 203.0.113.7:443: i/o timeout");
  EXPECT_TRUE(dial.is(ErrTimeout()));
  EXPECT_TRUE(dial.is(ErrDeadlineExceeded()));
  EXPECT_FALSE(dial.is(ErrClosed()));
  Error twice = wrap("close: ", ErrClosed());
  EXPECT_EQ(twice.text(), "close: use of closed network connection");
  EXPECT_TRUE(twice.is(ErrClosed()));
  EXPECT_FALSE(twice.is(ErrTimeout()));
  // The same text made anew is not the sentinel.
  EXPECT_FALSE(Error("use of closed network connection").is(ErrClosed()));
  EXPECT_FALSE(Error("i/o timeout", ErrDeadlineExceeded()).is(ErrTimeout()));
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().text(), "odd");
}

}  // namespace
}  // namespace t31
