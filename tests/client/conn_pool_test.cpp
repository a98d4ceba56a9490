// The HTTPS client's pool of idle connections, on loopback socket pairs: the newest kept
// connection is reused, at most the bound per host:port is kept, idle ones expire, and one that
// the peer closed or sent on (or that holds bytes past its reply) is never handed out again.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "client/conn_pool.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ConnPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pool->Close();
    runFor(10ms);
  }
  // A pooled connection over one end of a loopback pair; `peer` gets the other end.
  std::unique_ptr<PooledConn> conn(tcp::socket& peer) {
    tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    return std::make_unique<PooledConn>(TlsStream(boost::beast::tcp_stream(std::move(s)), tls));
  }
  // Whether the peer's end has seen the connection end, within a second.
  static bool ended(tcp::socket& peer) {
    peer.non_blocking(true);
    for (int i = 0; i < 100; ++i) {
      char b;
      boost::system::error_code ec;
      peer.receive(asio::buffer(&b, 1), 0, ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      if (ec != asio::error::would_block) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void runFor(Clock::duration d) {
    io.restart();
    io.run_for(d);
  }

  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<ConnPool> pool = ConnPool::New(io.get_executor(), 2, 1h);
};

TEST_F(ConnPoolTest, TheNewestKeptConnectionIsReusedPerHost) {
  tcp::socket pa(io), pb(io), pc(io);
  auto a = conn(pa), b = conn(pb), c = conn(pc);
  PooledConn* const rawA = a.get();
  PooledConn* const rawB = b.get();
  pool->Put("h:443", std::move(a));
  pool->Put("h:443", std::move(b));
  pool->Put("other:443", std::move(c));
  EXPECT_EQ(pool->Idle(), 3u);
  EXPECT_EQ(pool->Idle("h:443"), 2u);
  EXPECT_EQ(pool->Take("h:443").get(), rawB);
  EXPECT_EQ(pool->Take("h:443").get(), rawA);
  EXPECT_EQ(pool->Take("h:443"), nullptr);
  EXPECT_EQ(pool->Take("nowhere:443"), nullptr);
  EXPECT_EQ(pool->Idle(), 1u);
  EXPECT_EQ(pool->Idle("other:443"), 1u);
}

TEST_F(ConnPoolTest, KeepsAtMostTheBoundPerHostAndClosesTheRest) {
  tcp::socket pa(io), pb(io), pc(io);
  pool->Put("h:443", conn(pa));
  pool->Put("h:443", conn(pb));
  pool->Put("h:443", conn(pc));
  EXPECT_EQ(pool->Idle("h:443"), 2u);
  EXPECT_TRUE(ended(pc));
}

TEST_F(ConnPoolTest, IdleConnectionsExpire) {
  pool->SetIdleTimeout(50ms);
  tcp::socket pa(io);
  pool->Put("h:443", conn(pa));
  runFor(20ms);
  EXPECT_EQ(pool->Idle(), 1u);
  runFor(200ms);
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_TRUE(ended(pa));
  // A later connection is kept again (and expires again).
  tcp::socket pb(io);
  pool->Put("h:443", conn(pb));
  EXPECT_EQ(pool->Idle(), 1u);
  runFor(200ms);
  EXPECT_EQ(pool->Idle(), 0u);
}

TEST_F(ConnPoolTest, AConnectionThePeerClosedOrSentOnIsNeverReused) {
  tcp::socket closedPeer(io), talkingPeer(io), quietPeer(io);
  auto quiet = conn(quietPeer);
  PooledConn* const rawQuiet = quiet.get();
  pool->Put("h:443", std::move(quiet));
  pool->Put("h:443", conn(talkingPeer));
  pool->Put("other:443", conn(closedPeer));
  closedPeer.close();
  asio::write(talkingPeer, asio::buffer("x", 1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool->Take("other:443"), nullptr);
  // The one that got a byte is closed and the older, quiet one is handed out.
  EXPECT_EQ(pool->Take("h:443").get(), rawQuiet);
  EXPECT_TRUE(ended(talkingPeer));
  EXPECT_EQ(pool->Idle(), 0u);
}

TEST_F(ConnPoolTest, BytesReadPastTheReplyKeepItFromReuse) {
  tcp::socket peer(io);
  auto c = conn(peer);
  auto space = c->buffer.prepare(1);
  static_cast<char*>(space.data())[0] = 'x';
  c->buffer.commit(1);
  pool->Put("h:443", std::move(c));
  EXPECT_EQ(pool->Take("h:443"), nullptr);
  EXPECT_TRUE(ended(peer));
}

TEST_F(ConnPoolTest, CloseIdleAndClose) {
  tcp::socket pa(io), pb(io), pc(io);
  pool->Put("h:443", conn(pa));
  pool->CloseIdle();
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_TRUE(ended(pa));
  pool->Put("h:443", conn(pb));  // still kept after CloseIdle
  EXPECT_EQ(pool->Idle(), 1u);
  pool->Close();
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_TRUE(ended(pb));
  pool->Put("h:443", conn(pc));  // closed at once once the pool is
  EXPECT_EQ(pool->Idle(), 0u);
  EXPECT_TRUE(ended(pc));
}

}  // namespace
}  // namespace t31
