// Channel and Stream against a real WebSocket peer on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/channel_websocket.hpp"
#include "tests/support/env.hpp"
#include "tests/support/keyed_cipher.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `io` until `done()` holds; fails the test when the work runs out first.
template <class F>
void RunUntil(asio::io_context& io, F done) {
  io.restart();
  while (!done()) {
    if (io.run_one() == 0) {
      ADD_FAILURE() << "no work left before the awaited event";
      return;
    }
  }
}

template <class T>
T Await(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  RunUntil(io, [&] { return out.has_value(); });
  if (!out) std::abort();
  return std::move(*out);
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// A connected pair of WebSockets over loopback: `client` and the raw server side `peer`.
struct WsPair {
  explicit WsPair(asio::io_context& io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();
    client = std::make_unique<WsPlainStream>(io);
    peer = std::make_unique<WsPlainStream>(io);
    Await(io, [&]() -> asio::awaitable<int> {
      bool accepted = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto [ec, s] = co_await acc.async_accept(kTuple);
            EXPECT_FALSE(ec);
            beast::get_lowest_layer(*peer).socket() = std::move(s);
            auto [aec] = co_await peer->async_accept(kTuple);
            EXPECT_FALSE(aec);
            accepted = true;
          },
          asio::detached);
      auto [cec] = co_await beast::get_lowest_layer(*client).socket().async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
      EXPECT_FALSE(cec);
      auto [hec] = co_await client->async_handshake("127.0.0.1", "/1/data", kTuple);
      EXPECT_FALSE(hec);
      while (!accepted) {
        asio::steady_timer t(io, 1ms);
        co_await t.async_wait(kTuple);
      }
      co_return 0;
    }());
    peer->read_message_max(1 << 20);
  }
  std::unique_ptr<WsPlainStream> client, peer;
};

// Two channels joined by a WebSocket: `a` is the client end, `b` the server end.
struct ChannelPair {
  explicit ChannelPair(asio::io_context& io, ChannelOptions opt = {}, Ctx ctx = Context::Background()) {
    WsPair p(io);
    a = NewChannel(ctx, std::move(p.client), Keyed(1), Keyed(2), opt);
    b = NewChannel(Context::Background(), std::move(p.peer), Keyed(2), Keyed(1), opt);
  }
  Channel a, b;
};

class ChannelTest : public ::testing::Test {
 protected:
  asio::io_context io;
  void Sleep(std::chrono::milliseconds d) {
    Await(io, [&]() -> asio::awaitable<int> {
      asio::steady_timer t(io, d);
      co_await t.async_wait(kTuple);
      co_return 0;
    }());
  }
};

TEST_F(ChannelTest, MessageSizeLimit) {
  ChannelPair p(io);
  auto big = Pattern(MaxChannelPlaintext);
  ASSERT_TRUE(Await(io, p.a.Write(big)));
  auto got = Await(io, p.b.Read());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);

  auto tooBig = Pattern(MaxChannelPlaintext + 1);
  auto st = Await(io, p.a.Write(tooBig));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "frame too large");
  EXPECT_FALSE(p.a.Closed());
  // Nothing was sent and the nonces still agree: the next message goes through.
  ASSERT_TRUE(Await(io, p.a.Write(std::string_view("after"))));
  got = Await(io, p.b.Read());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "after");
}

TEST_F(ChannelTest, StreamWriteChunksRecords) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> records;  // data bytes per record
  };
  for (const Case& c : {Case{65506, {65506}}, Case{65507, {65506, 1}},
                        Case{200000, {65506, 65506, 65506, 3482}}, Case{0, {}}}) {
    SCOPED_TRACE(c.n);
    ChannelPair p(io);
    Stream s(p.a);
    auto data = Pattern(c.n);
    auto n = Await(io, s.Write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.n);
    ASSERT_TRUE(Await(io, s.CloseWrite()));
    Bytes joined;
    for (std::size_t want : c.records) {
      auto m = Await(io, p.b.Read());
      ASSERT_TRUE(m);
      ASSERT_EQ(m->size(), want + 1);
      EXPECT_EQ((*m)[0], 1);
      joined.insert(joined.end(), m->begin() + 1, m->end());
    }
    auto end = Await(io, p.b.Read());
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, Bytes{2});
    EXPECT_EQ(joined, data);
  }
}

TEST_F(ChannelTest, StreamReadTakesOneRecordAtATime) {
  ChannelPair p(io);
  Stream s(p.b);
  // An empty buffer returns at once, with nothing pending on the channel.
  auto zero = Await(io, s.Read({}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);

  Bytes rec{1};
  auto data = Pattern(100);
  rec.insert(rec.end(), data.begin(), data.end());
  ASSERT_TRUE(Await(io, p.a.Write(rec)));
  ASSERT_TRUE(Await(io, p.a.Write(Bytes{2})));
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t buf[10];
    auto n = Await(io, s.Read(buf));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 10u);
    got.insert(got.end(), buf, buf + 10);
  }
  EXPECT_EQ(got, data);
  // The eleventh read receives the second message: the end record.
  std::uint8_t buf[10];
  auto end = Await(io, s.Read(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEndOfStream()));
}

// Buffers shrink after small messages (the channel's, the stream's and the client's masking
// buffer) and grow again for large ones: records of alternating sizes arrive whole both ways,
// read with Read and with ReadView. The masking buffer of a small message is the smallest power
// of two that holds it: 47 and 4079 data bytes fill one exactly (with the record type and the
// tag), 48 and 4080 need the next.
TEST_F(ChannelTest, BuffersFollowMessageSizes) {
  ChannelPair p(io);
  const std::vector<std::size_t> sizes{MaxStreamChunk, 1, 40000, 3, 5000, MaxStreamChunk, 1,
                                       70000, 2, 47, 48, 4079, 4080, 4079, 300, 47};
  for (bool clientSends : {true, false}) {
    for (bool view : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "client sends " << clientSends << ", view " << view);
      Stream w(clientSends ? p.a : p.b);
      Stream r(clientSends ? p.b : p.a);
      for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        auto data = Pattern(n);
        std::reverse(data.begin(), data.end());  // differs from the previous record's start
        auto sent = Await(io, w.Write(data));
        ASSERT_TRUE(sent) << sent.error().text();
        Bytes got;
        std::vector<std::uint8_t> buf(32768);
        while (got.size() < n) {
          if (view) {
            auto v = Await(io, r.ReadView(buf.size()));
            ASSERT_TRUE(v) << v.error().text();
            ASSERT_LE(v->size(), buf.size());
            got.insert(got.end(), v->begin(), v->end());
          } else {
            auto k = Await(io, r.Read(buf));
            ASSERT_TRUE(k) << k.error().text();
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*k));
          }
        }
        ASSERT_EQ(got, data);
      }
    }
  }
}

TEST_F(ChannelTest, InvalidStreamRecords) {
  for (const Bytes& msg : {Bytes{}, Bytes{1}, Bytes{2, 0}, Bytes{3, 1, 2}, Bytes{0, 5}}) {
    SCOPED_TRACE(msg.size());
    ChannelPair p(io);
    Stream s(p.b);
    ASSERT_TRUE(Await(io, p.a.Write(msg)));
    std::uint8_t buf[16];
    auto r = Await(io, s.Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid stream record");
    EXPECT_FALSE(p.b.Closed());  // the user closes it
  }
}

TEST_F(ChannelTest, TextMessageClosesTheChannel) {
  WsPair p(io);
  Channel c = NewChannel(Context::Background(), std::move(p.client), Keyed(1), Keyed(2));
  Await(io, [&]() -> asio::awaitable<int> {
    p.peer->text(true);
    auto [ec, n] = co_await p.peer->async_write(asio::buffer(std::string("hello")), kTuple);
    EXPECT_FALSE(ec);
    co_return 0;
  }());
  auto r = Await(io, c.Read());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "binary frames required");
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(Await(io, c.Write(std::string_view("x"))));
}

TEST_F(ChannelTest, DecryptionFailureClosesTheChannel) {
  WsPair p(io);
  Channel a = NewChannel(Context::Background(), std::move(p.client), Keyed(1), Keyed(2));
  Channel b = NewChannel(Context::Background(), std::move(p.peer), Keyed(9), Keyed(9));  // wrong keys
  ASSERT_TRUE(Await(io, b.Write(std::string_view("hello"))));
  auto r = Await(io, a.Read());
  ASSERT_FALSE(r);
  EXPECT_TRUE(a.Closed());
}

TEST_F(ChannelTest, CloseEndsPendingOperationsAndTwiceIsHarmless) {
  ChannelPair p(io);
  std::optional<Result<Bytes>> pending;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pending.emplace(co_await p.a.Read()); }, asio::detached);
  Sleep(20ms);
  EXPECT_FALSE(pending);
  ASSERT_TRUE(p.a.Close());
  auto again = p.a.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "close: use of closed network connection");
  EXPECT_TRUE(again.error().is(ErrClosed()));
  RunUntil(io, [&] { return pending.has_value(); });
  EXPECT_FALSE(*pending);
  EXPECT_FALSE(Await(io, p.a.Write(std::string_view("x"))));
  // The peer sees the connection go away.
  EXPECT_FALSE(Await(io, p.b.Read()));
}

TEST_F(ChannelTest, ParentContextEndsTheChannel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ChannelPair p(io, {}, ctx);
  std::optional<Result<Bytes>> pending;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pending.emplace(co_await p.a.Read()); }, asio::detached);
  Sleep(10ms);
  cancel();
  RunUntil(io, [&] { return pending.has_value(); });
  ASSERT_FALSE(*pending);
  EXPECT_TRUE(pending->error().is(ErrCanceled()));
  EXPECT_TRUE(p.a.Closed());
}

TEST_F(ChannelTest, KeepAlive) {
  ChannelOptions fast{.pingPeriod = 150ms, .pingTimeout = 100ms, .sendTimeout = 30s};
  {
    // A peer that keeps a read pending answers the pings: the channel stays open.
    ChannelPair p(io, fast);
    std::optional<Result<Bytes>> peerRead, ownRead;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { peerRead.emplace(co_await p.b.Read()); }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { ownRead.emplace(co_await p.a.Read()); }, asio::detached);
    Sleep(800ms);
    EXPECT_FALSE(p.a.Closed());
    EXPECT_FALSE(ownRead);
    (void)p.a.Close();
    (void)p.b.Close();
    RunUntil(io, [&] { return peerRead && ownRead; });
  }
  {
    // A peer that never reads never answers: the channel closes after a period and the time
    // for the answer, and the pending read fails.
    WsPair p(io);
    Channel c = NewChannel(Context::Background(), std::move(p.client), Keyed(1), Keyed(2), fast);
    std::optional<Result<Bytes>> pending;
    auto start = Clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { pending.emplace(co_await c.Read()); }, asio::detached);
    RunUntil(io, [&] { return pending.has_value(); });
    auto took = Clock::now() - start;
    ASSERT_FALSE(*pending);
    EXPECT_THAT(pending->error().text(), ::testing::HasSubstr("ping"));
    EXPECT_TRUE(c.Closed());
    EXPECT_GE(took, fast.pingPeriod + fast.pingTimeout);
  }
}

TEST_F(ChannelTest, StalledSendClosesTheChannel) {
  // Wine 8 never completes an overlapped send that is pending when the socket is shut down and
  // closed, so the channel's close waits forever there; Windows itself completes it aborted.
  if (t31::testing::underWine()) GTEST_SKIP() << "Wine 8 leaves a pending overlapped send uncompleted after close";
  WsPair p(io);  // the peer never reads
  Channel c = NewChannel(Context::Background(), std::move(p.client), Keyed(1), Keyed(2),
                         {.pingPeriod = 1h, .pingTimeout = 10s, .sendTimeout = 200ms});
  auto chunk = Pattern(MaxChannelPlaintext);
  Status st;
  for (int i = 0; i < 2000 && st; ++i) st = Await(io, c.Write(chunk));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded()));
  EXPECT_TRUE(st.error().is(ErrTimeout()));
  EXPECT_EQ(st.error().text(), "websocket: write: i/o timeout");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ChannelTest, ConcurrentReadersAndWriters) {
  ChannelPair p(io, {.pingPeriod = 5ms, .pingTimeout = 1s, .sendTimeout = 30s});
  constexpr int kWriters = 3, kPerWriter = 100;
  int written = 0, echoed = 0;
  std::size_t bytesBack = 0;
  // b echoes every message; a has three writers and one reader at once, and pings fly meanwhile.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kWriters * kPerWriter; ++i) {
          auto m = co_await p.b.Read();
          if (!m) co_return;
          if (!co_await p.b.Write(*m)) co_return;
          ++echoed;
        }
      },
      asio::detached);
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(
        io,
        [&, w]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerWriter; ++i) {
            auto msg = Pattern(1000 + w * 5000 + i);
            if (!co_await p.a.Write(msg)) co_return;
            ++written;
          }
        },
        asio::detached);
  }
  auto got = Await(io, [&]() -> asio::awaitable<int> {
    int n = 0;
    for (; n < kWriters * kPerWriter; ++n) {
      auto m = co_await p.a.Read();
      if (!m) break;
      if (*m != Pattern(m->size())) break;
      bytesBack += m->size();
    }
    co_return n;
  }());
  EXPECT_EQ(got, kWriters * kPerWriter);
  EXPECT_EQ(written, kWriters * kPerWriter);
  EXPECT_EQ(echoed, kWriters * kPerWriter);
  EXPECT_FALSE(p.a.Closed());
}

}  // namespace
}  // namespace t31
