// TLS session resumption of the API's and the relays' connections, against the local service and
// against TLS peers of the test's own: who is offered a session, what a resumed connection still
// checks, and how a server that does not resume is met.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client/client.hpp"
#include "client/relay.hpp"
#include "client/tls_stream.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/client/sign_in.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::RunOn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A dial function that connects every host:port to the loopback port `to` (as the pinned
// transport connects the service's name to its addresses).
DialFunc dialTo(std::uint16_t to) {
  return [to](Ctx ctx, std::string, std::string) { return DefaultDial(std::move(ctx), "127.0.0.1", std::to_string(to)); };
}

// What a client said in its ClientHello about resumption.
struct Hello {
  bool psk = false;                   // pre_shared_key: a session is offered
  std::vector<std::uint8_t> pskModes; // psk_key_exchange_modes
  bool keyShare = false;              // key_share: a fresh key exchange
  std::uint16_t shareGroup = 0;       // the group of the first key share
  std::vector<std::uint16_t> groups;  // supported_groups
};

// Reads the ClientHello of every connection to it and closes the connection: the client's
// handshake fails, but what it offered has been seen.
class HelloProbe {
 public:
  HelloProbe() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HelloProbe() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  std::vector<Hello> hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      std::uint8_t head[5];
      auto [hec, hn] = co_await asio::async_read(sock, asio::buffer(head), kTuple);
      if (hec || head[0] != 22) continue;  // a handshake record
      std::vector<std::uint8_t> rec((std::size_t(head[3]) << 8) | head[4]);
      auto [rec_ec, rn] = co_await asio::async_read(sock, asio::buffer(rec), kTuple);
      if (rec_ec) continue;
      std::lock_guard lock(mu_);
      hellos_.push_back(parse(rec));
    }
  }

  // The extensions of a ClientHello (the record's payload, one handshake message).
  static Hello parse(const std::vector<std::uint8_t>& m) {
    Hello h;
    std::size_t p = 4 + 2 + 32;  // type and length; version; random
    auto u16 = [&](std::size_t at) { return at + 2 <= m.size() ? (std::size_t(m[at]) << 8) | m[at + 1] : 0; };
    if (m.empty() || m[0] != 1 || p >= m.size()) return h;
    p += 1 + m[p];             // session id
    p += 2 + u16(p);           // cipher suites
    if (p >= m.size()) return h;
    p += 1 + m[p];             // compression methods
    const std::size_t end = std::min(m.size(), p + 2 + u16(p));
    for (p += 2; p + 4 <= end;) {
      const std::size_t type = u16(p), len = u16(p + 2);
      const std::size_t data = p + 4;
      if (data + len > end) break;
      if (type == 41) h.psk = true;
      if (type == 51) {
        h.keyShare = true;
        if (len >= 4) h.shareGroup = static_cast<std::uint16_t>(u16(data + 2));
      }
      if (type == 10) {
        for (std::size_t i = data + 2; i + 2 <= data + std::min(len, 2 + u16(data)); i += 2) {
          h.groups.push_back(static_cast<std::uint16_t>(u16(i)));
        }
      }
      if (type == 45 && len >= 1) h.pskModes.assign(m.begin() + data + 1, m.begin() + data + 1 + std::min<std::size_t>(m[data], len - 1));
      p = data + len;
    }
    return h;
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  std::mutex mu_;
  std::vector<Hello> hellos_;
  std::thread thread_;
};

// A TLS server with the certificate and key of a service's state folder and a context of its own
// (so its own ticket keys): it answers one request per connection and closes.
class TlsPeer {
 public:
  TlsPeer(const std::filesystem::path& dir, std::size_t tickets)
      : ctx_(asio::ssl::context::tls_server), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file((dir / "server.pem").string());
    ctx_.use_private_key_file((dir / "server.key").string(), asio::ssl::context::pem);
    SSL_CTX_set_num_tickets(ctx_.native_handle(), tickets);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsPeer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> s(std::move(sock), ctx_);
      if (auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple); hec) continue;
      char buf[512];
      co_await s.async_read_some(asio::buffer(buf), kTuple);
      static constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(kReply), kTuple);
      co_await s.async_shutdown(kTuple);
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acc_;
  std::thread thread_;
};

// One connection the way a relay makes it (Dialer::TLS), carrying one request to its end.
struct Outcome {
  bool reused = false;
  bool verified = false;  // the verification result is OK and the certificate names the host
};

Result<Outcome> exchange(asio::io_context& io, const Dialer& dialer, std::string host, std::string port) {
  return RunOn(io, [&]() -> asio::awaitable<Result<Outcome>> {
    auto t = co_await dialer.TLS(Context::Background(), host, port);
    if (!t) co_return fail(t.error());
    const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(*t, asio::buffer(req), kTuple); ec) co_return fail(fromErrorCode(ec));
    // To the end: the server's tickets come in before its answer.
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await t->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
    }
    SSL* ssl = t->native_handle();
    X509* cert = SSL_get0_peer_certificate(ssl);
    Outcome o{SSL_session_reused(ssl) == 1, SSL_get_verify_result(ssl) == X509_V_OK && cert != nullptr &&
                                              X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1};
    boost::system::error_code ec;
    t->Shutdown(ec);
    co_return o;
  }());
}

class TlsResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok()) << svc.error();
    svc.trustCA();
    auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    port = std::to_string(svc.port());
  }
  void SignIn() { testing::SignInWithFirstExit(io, *client); }
  std::size_t kept() const { return ClientProbe::Dial(*client).ResumableSessions("localhost", port); }
  Dialer& dialer() { return ClientProbe::Dial(*client); }
  service::HandshakeCounts handshakes() { return svc.svc().server().Handshakes(); }

  testing::ServiceRunner svc;
  asio::io_context io;
  std::unique_ptr<Client> client;
  std::string port;
};

TEST_F(TlsResumeTest, ApiAndRelayConnectionsResumeAndStayVerified) {
  SignIn();
  // One full handshake; the service left two sessions.
  EXPECT_EQ(handshakes().full, 1u);
  EXPECT_EQ(handshakes().resumed, 0u);
  EXPECT_EQ(kept(), 2u);

  // A new API connection resumes; each resumed handshake takes one session and leaves one.
  ClientProbe::HTTP(*client).CloseIdleConnections();
  ASSERT_TRUE(RunOn(io, client->Account(Context::Background())));
  EXPECT_EQ(handshakes().resumed, 1u);
  EXPECT_EQ(kept(), 2u);

  // So does every relay, which carries its flow as before.
  for (int i = 0; i < 3; ++i) {
    auto ch = RunOn(io, client->Relay(Context::Background(), "udp", "1.1.1.1:7", RelayOptions{}));
    ASSERT_TRUE(ch) << ch.error().text();
    const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g'};
    ASSERT_TRUE(RunOn(io, ch->Write(ping)));
    auto back = RunOn(io, ch->Read());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ping);
    (void)ch->Close();
  }
  // Spare transports that the relays' demand makes the client dial beside them resume too: no
  // handshake after the first is a full one.
  EXPECT_GE(handshakes().resumed, 4u);
  EXPECT_EQ(handshakes().full, 1u);

  // A resumed connection still holds the verified certificate of the name it was made for.
  auto o = exchange(io, dialer(), "localhost", port);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->reused);
  EXPECT_TRUE(o->verified);
}

TEST_F(TlsResumeTest, SessionsAreOfferedOnlyToTheIdentityTheyWereMadeWith) {
  SignIn();
  ASSERT_EQ(kept(), 2u);
  // Every connection goes to the probe, whatever name and port it is for: only the name and port
  // that the sessions were made with are offered one, and the same address under another name
  // (the certificate names 127.0.0.1 too) is another identity.
  HelloProbe probe;
  dialer().SetDial(dialTo(probe.port()));
  const std::string otherPort = std::to_string(svc.port() == 65535 ? 1 : svc.port() + 1);
  struct Case {
    std::string host, port;
    bool offered;
  };
  for (const Case& c : {Case{"127.0.0.1", port, false}, Case{"localhost", otherPort, false},
                        Case{"LocalHost", port, true}, Case{"localhost", port, true}}) {
    SCOPED_TRACE(c.host + ":" + c.port);
    const std::size_t before = kept();
    auto r = exchange(io, dialer(), c.host, c.port);
    EXPECT_FALSE(r);  // the probe ends every handshake
    auto hellos = probe.hellos();
    ASSERT_FALSE(hellos.empty());
    const Hello& h = hellos.back();
    EXPECT_EQ(h.psk, c.offered);
    EXPECT_EQ(kept(), before - (c.offered ? 1 : 0));  // an offered session is used up
    // The key exchange is fresh either way: a session is offered for psk_dhe_ke (1) only.
    EXPECT_TRUE(h.keyShare);
    if (c.offered) {
      EXPECT_THAT(h.pskModes, ElementsAre(1));
    }
  }
  EXPECT_EQ(probe.hellos().size(), 4u);
}

TEST(TlsKeyShare, CheapestGroupOfTheSystemsFirst) {
  // The key exchange of every connection, resumed or not, is paid on both ends: the client's key
  // share is the cheapest group that the system's settings allow (which may prefer a costlier
  // curve), and it offers the same set of groups as a context made with those settings.
  HelloProbe probe;
  asio::io_context io;
  asio::ssl::context plain(asio::ssl::context::tls_client);
  {
    asio::ssl::stream<tcp::socket> s(io, plain);
    boost::system::error_code ec;
    s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), probe.port()), ec);
    ASSERT_FALSE(ec) << ec.message();
    s.handshake(asio::ssl::stream_base::client, ec);  // the probe ends it
  }
  Dialer dialer(io.get_executor(), dialTo(probe.port()));
  EXPECT_FALSE(exchange(io, dialer, "localhost", "443"));
  auto hellos = probe.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  const Hello &system = hellos[0], &ours = hellos[1];
  ASSERT_FALSE(system.groups.empty());
  EXPECT_THAT(ours.groups, ::testing::UnorderedElementsAreArray(system.groups));
  // TLS numbers, cheapest first: X25519, P-256, X448, P-384, P-521.
  std::uint16_t cheapest = 0;
  for (std::uint16_t g : {29, 23, 30, 24, 25}) {
    if (std::find(system.groups.begin(), system.groups.end(), g) != system.groups.end()) {
      cheapest = g;
      break;
    }
  }
  ASSERT_NE(cheapest, 0);
  EXPECT_EQ(ours.shareGroup, cheapest);
  EXPECT_EQ(ours.groups.front(), cheapest);
}

TEST_F(TlsResumeTest, SignOutDropsTheSessions) {
  SignIn();
  ASSERT_GT(kept(), 0u);
  ASSERT_TRUE(RunOn(io, client->Logout(Context::Background())));
  EXPECT_EQ(kept(), 0u);
  auto before = handshakes();
  auto o = exchange(io, dialer(), "localhost", port);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->reused);
  EXPECT_TRUE(o->verified);
  EXPECT_EQ(handshakes().full, before.full + 1);

  // A failed sign-out drops them as well.
  EXPECT_GT(kept(), 0u);
  svc.setSwitches(R"({"http_status": 500})");
  EXPECT_FALSE(RunOn(io, client->Logout(Context::Background())));
  EXPECT_EQ(kept(), 0u);
}

TEST_F(TlsResumeTest, ServersThatDoNotResumeGetFullHandshakes) {
  // Peers with the service's own certificate at the service's name and port (through the dial
  // function), but other ticket keys: the sessions held for that name are offered and refused,
  // and a full, verified handshake follows. A peer's own tickets then resume, when it issues any.
  struct Case {
    std::string name;
    std::size_t tickets;
  };
  for (const Case& c : {Case{"other ticket keys", 2}, Case{"no tickets", 0}}) {
    SCOPED_TRACE(c.name);
    dialer().ForgetSessions();
    dialer().SetDial({});
    ASSERT_TRUE(exchange(io, dialer(), "localhost", port));
    ASSERT_EQ(kept(), 2u);

    TlsPeer peer(svc.dir(), c.tickets);
    dialer().SetDial(dialTo(peer.port()));
    auto first = exchange(io, dialer(), "localhost", port);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->reused);
    EXPECT_TRUE(first->verified);
    EXPECT_EQ(kept(), 1 + c.tickets);
    auto second = exchange(io, dialer(), "localhost", port);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->reused, c.tickets > 0);
    EXPECT_TRUE(second->verified);
  }
}

TEST_F(TlsResumeTest, HeldSessionsDoNotLetAnUntrustedServerThrough) {
  SignIn();
  ASSERT_EQ(kept(), 2u);
  // Another service's certificate (its CA is not trusted here) at the name and port the sessions
  // are held for: it cannot take a session up, and its certificate fails as it would without any.
  testing::ServiceRunner other;
  ASSERT_TRUE(other.ok()) << other.error();
  TlsPeer peer(other.dir(), 2);
  dialer().SetDial(dialTo(peer.port()));
  auto r = exchange(io, dialer(), "localhost", port);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("tls: failed to verify certificate"));
  EXPECT_EQ(kept(), 1u);

  // The real service is still resumed with the other one.
  dialer().SetDial({});
  auto o = exchange(io, dialer(), "localhost", port);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->reused);
  EXPECT_TRUE(o->verified);
}

}  // namespace
}  // namespace t31
