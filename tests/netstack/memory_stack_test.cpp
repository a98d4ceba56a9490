// The stack driven packet by packet through an in-memory link: handshake, data, FIN and RST
// handling, out-of-order input, retransmission, windows, UDP, fragments, ICMP and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/memory_link.hpp"
#include "netstack/stack.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/udp_conn.hpp"
#include "test_packets.hpp"

namespace t31::netstack {
namespace {

using namespace t31::netstack::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Keeps a reference to every flow handed over and does nothing else with it, so data stays unread
// until a test reads it. Tests take the newest with back(), and some clear the list to count from
// zero again.
class Recorder : public FlowHandler {
 public:
  std::vector<std::shared_ptr<TcpConn>> tcp;
  std::vector<std::shared_ptr<UdpConn>> udp;
  void HandleTCP(std::shared_ptr<TcpConn> c) override { tcp.push_back(std::move(c)); }
  void HandleUDP(std::shared_ptr<UdpConn> c) override { udp.push_back(std::move(c)); }
};

// A packet the stack sent, parsed.
struct Out {
  std::vector<std::uint8_t> raw;
  IpPacket ip;
  TcpSegment tcp;
  // For TCP this means that the IP header parsed, the checksum over pseudo-header and segment came
  // to 0, and the TCP header parsed. For other protocols it covers the IP parse alone, so the UDP
  // tests sum the payload themselves.
  bool ok = false;
  explicit Out(std::vector<std::uint8_t> r) : raw(std::move(r)) {
    // Parses the member, not the parameter: r has been moved from by now and no longer holds the
    // packet.
    ok = ParseIp(raw, ip) == Verdict::Ok;
    if (ok && ip.proto == kProtoTCP) {
      Checksum c;
      c.AddPseudo(ip.src, ip.dst, kProtoTCP, static_cast<std::uint32_t>(ip.payload.size()));
      c.Add(ip.payload);
      ok = c.Finish() == 0 && ParseTcp(ip.payload, tcp);
    }
  }
  std::vector<std::uint8_t> data() const { return {tcp.payload.begin(), tcp.payload.end()}; }
};

// The application's side of one connection.
struct App {
  Endpoint src, dst;
  std::uint32_t seq = 1000;  // next sequence number the application sends
  std::uint32_t ack = 0;     // next sequence number expected from the stack
  // Takes the current seq and ack but advances neither. The caller adds the bytes sent, and one
  // for a SYN or FIN, before it builds the next segment. The window is 65535 unless the test
  // changes it.
  Tcp seg(std::uint8_t flags, std::vector<std::uint8_t> payload = {}) const {
    Tcp t{src, dst, seq, ack, flags, 65535, {}, std::move(payload)};
    return t;
  }
};

class MemoryStack : public ::testing::Test {
 protected:
  // Uses whatever link holds at this moment, so a test that needs another MTU must replace link
  // before calling Start. The Pump runs what the new stack has queued on the executor before the
  // first packet comes.
  void Start(StackOptions o = {}) {
    auto s = Stack::New(io.get_executor(), link, handler, o);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    stack = *s;
    Pump();
  }
  // The stack is null here when Start failed or when the test has closed and reset it itself.
  void TearDown() override {
    if (stack) Run(stack->Close());
    EXPECT_FALSE(link == nullptr);
  }
  void Pump() {
    // An io_context that ran out of work counts as stopped, and poll would then return 0 at once,
    // so it must be restarted. poll runs what is ready and does not wait for timers that are not
    // yet due.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Pumps after injecting, so the stack's reaction is already on the link when this returns and
  // Sent can collect it.
  void Send(const std::vector<std::uint8_t>& p) {
    link->Inject(p);
    Pump();
  }
  // Empties the link: each packet is returned once. Tests also call it without using the result,
  // to throw away ACKs they do not care about before the next check counts packets.
  std::vector<Out> Sent() {
    std::vector<Out> v;
    std::vector<std::uint8_t> p;
    while (link->Take(p)) v.emplace_back(std::move(p));
    return v;
  }
  // Drives the io_context until the coroutine has its result, sleeping for timers if need be, so
  // an operation that never completes hangs the test. Operations expected to stay pending are
  // spawned by hand instead. The optional spares T a default constructor, and the last Pump lets
  // follow-up work, such as a window update, reach the link.
  template <class T>
  T Run(asio::awaitable<T> a) {
    std::optional<T> r;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { r.emplace(co_await std::move(a)); }, asio::detached);
    io.restart();
    while (!r) io.run_one();
    Pump();
    return std::move(*r);
  }
  // The same for coroutines without a result, but with no Pump at the end: work still queued when
  // it finishes runs at the caller's next Pump.
  void Run(asio::awaitable<void> a) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await std::move(a); done = true; }, asio::detached);
    io.restart();
    while (!done) io.run_one();
  }
  // Lets timers fire for `d`.
  void Wait(Clock::duration d) {
    // This spends real time, so the margins between the waits in the tests and the configured
    // time-outs matter. run_for returns early if no work is left, and restart is needed for the
    // same reason as in Pump.
    io.restart();
    io.run_for(d);
    Pump();
  }

  // Opens a connection with a SYN carrying MSS, window scale and SACK-permitted.
  std::shared_ptr<TcpConn> Connect(App& app, bool options = true) {
    auto syn = app.seg(kSYN);
    syn.ack = 0;
    // The bytes are MSS 0x05b4 = 1460, a no-op, window scale with shift 7, and SACK-permitted.
    // Without them the peer's window field is the window itself.
    if (options) syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2};
    Send(syn.Build());
    auto out = Sent();
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return nullptr;
    EXPECT_EQ(out[0].tcp.flags, kSYN | kACK);
    EXPECT_EQ(out[0].tcp.ack, app.seq + 1);
    // A SYN takes up one sequence number on each side: the application goes from 1000 to 1001 and
    // expects the stack's initial number plus one.
    app.seq += 1;
    app.ack = out[0].tcp.seq + 1;
    // The handler gets a connection only when the final ACK arrives, so the count must grow by one
    // across that Send. Callers check the result, which is null if the handshake failed.
    std::size_t before = handler.tcp.size();
    Send(app.seg(kACK).Build());
    EXPECT_EQ(handler.tcp.size(), before + 1);
    return handler.tcp.size() > before ? handler.tcp.back() : nullptr;
  }
  // Sends data from the application and advances its sequence number.
  void AppSend(App& app, const std::vector<std::uint8_t>& d, std::uint8_t extra = 0) {
    // seq moves by the payload and one more for a FIN, whether or not the stack took it all. Tests
    // that overrun the window use Send and take seq from the returned ACK instead.
    Send(app.seg(kACK | extra, d).Build());
    app.seq += static_cast<std::uint32_t>(d.size()) + ((extra & kFIN) ? 1 : 0);
  }
  // Stops early at an error or at EOF and returns what it has, so comparing the result also checks
  // the length. It may return more than n, since each Read can fill the whole buffer.
  std::vector<std::uint8_t> ReadAll(TcpConn& c, std::size_t n) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < n) {
      auto r = Run(c.Read(buf));
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    return got;
  }

  // Members are destroyed in reverse order, so the io_context goes last, after the stack and the
  // connections held by the handler that work on its executor.
  asio::io_context io;
  std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>(1500);
  Recorder handler;
  std::shared_ptr<Stack> stack;
};

App V4App() { return {{V4(10, 0, 0, 2), 40000}, {V4(93, 184, 216, 34), 443}}; }
App V6App() { return {{V6Last(0xfd00, 2), 40000}, {V6Last(0x2001, 0x34), 443}}; }

TEST_F(MemoryStack, HandshakeDataAndCloseBothFamilies) {
  Start();
  for (App app : {V4App(), V6App()}) {
    SCOPED_TRACE(app.dst.ToString());
    auto syn = app.seg(kSYN);
    syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2};
    Send(syn.Build());
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].ok);
    // Addressed from the destination the application chose, back to its source.
    EXPECT_EQ(out[0].ip.src, app.dst.addr);
    EXPECT_EQ(out[0].ip.dst, app.src.addr);
    EXPECT_EQ(out[0].tcp.srcPort, 443);
    TcpOptions o;
    ASSERT_TRUE(ParseTcpOptions(out[0].tcp.options, o));
    // The offered MSS is the link's 1500 bytes less 20 for TCP and the IP header: 1500 - 20 - 20 =
    // 1460 for IPv4 and 1500 - 40 - 20 = 1440 for IPv6.
    EXPECT_EQ(o.mss, app.src.addr.v6 ? 1440 : 1460);
    EXPECT_GE(o.wscale, 1);
    EXPECT_TRUE(o.sackPermitted);
    EXPECT_TRUE(handler.tcp.empty()) << "handed over before the handshake completed";
    app.seq += 1;
    app.ack = out[0].tcp.seq + 1;
    // The handshake's last ACK already carries data.
    AppSend(app, Bytes("hello"));
    Sent();
    ASSERT_EQ(handler.tcp.size(), 1u);
    auto conn = handler.tcp.back();
    handler.tcp.clear();
    EXPECT_EQ(conn->Destination(), app.dst);
    EXPECT_EQ(conn->Source(), app.src);
    EXPECT_EQ(ReadAll(*conn, 5), Bytes("hello"));

    ASSERT_TRUE(Run(conn->Write(Bytes("world"))).has_value());
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data(), Bytes("world"));
    EXPECT_EQ(out[0].tcp.ack, app.seq);
    app.ack += 5;

    // The application finishes; the handler sees EOF, then finishes too.
    AppSend(app, {}, kFIN);
    std::vector<std::uint8_t> buf(16);
    auto r = Run(conn->Read(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrEOF()));
    EXPECT_EQ(conn->State(), TcpState::CloseWait);
    Sent();
    ASSERT_TRUE(conn->CloseWrite().has_value());
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].tcp.flags & kFIN);
    // The FIN takes one sequence number, so only an ACK one higher covers it. The application
    // closed first, so that ACK takes the connection straight to Closed without TIME-WAIT, and the
    // next family starts with no connection left.
    app.ack += 1;
    Send(app.seg(kACK).Build());
    EXPECT_EQ(conn->State(), TcpState::Closed);
    EXPECT_EQ(stack->TcpConnections(), 0u);
  }
}

// A half-close from the handler's side. CloseWrite ends only the outgoing direction: reads go on
// in FIN-WAIT-2 until the application's own FIN, which leads to TIME-WAIT, while a write must fail
// from then on.
TEST_F(MemoryStack, HandlerFinishesFirstThenApplicationKeepsSending) {
  Start();
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->CloseWrite().has_value());
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kFIN);
  app.ack += 1;
  Send(app.seg(kACK).Build());
  EXPECT_EQ(conn->State(), TcpState::FinWait2);
  AppSend(app, Bytes("still sending"));
  EXPECT_EQ(ReadAll(*conn, 13), Bytes("still sending"));
  AppSend(app, {}, kFIN);
  EXPECT_EQ(conn->State(), TcpState::TimeWait);
  std::vector<std::uint8_t> buf(4);
  EXPECT_TRUE(Run(conn->Read(buf)).error().is(ErrEOF()));
  auto w = Run(conn->Write(Bytes("x")));
  EXPECT_FALSE(w.has_value());
}

TEST_F(MemoryStack, SimultaneousClose) {
  Start();
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->CloseWrite().has_value());
  Sent();
  // The application's FIN crosses ours: it does not acknowledge our FIN yet.
  AppSend(app, {}, kFIN);
  EXPECT_EQ(conn->State(), TcpState::Closing);
  // AppSend has already moved seq past the application's FIN. Acknowledging ours as well is the
  // last step from Closing to TimeWait.
  app.ack += 1;
  Send(app.seg(kACK).Build());
  EXPECT_EQ(conn->State(), TcpState::TimeWait);
}

TEST_F(MemoryStack, ResetHandling) {
  Start();
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  // A RST that is in the window but not exactly at the next sequence number draws a challenge ACK.
  auto rst = app.seg(kRST);
  // The stack expects 1001 and gets 1101. The challenge ACK tells a genuine peer the right number,
  // so it can send a RST that matches, as the next step does.
  rst.seq += 100;
  Send(rst.Build());
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kACK);
  EXPECT_EQ(conn->State(), TcpState::Established);
  // The exact one resets.
  Send(app.seg(kRST).Build());
  std::vector<std::uint8_t> buf(4);
  auto r = Run(conn->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  EXPECT_EQ(stack->TcpConnections(), 0u);

  // A segment for no connection gets a RST; a stray RST gets nothing.
  App other = V4App();
  other.src.port = 40001;
  Send(other.seg(kACK, Bytes("x")).Build());
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kRST);
  // A RST that answers a segment with the ACK flag takes its sequence number from that segment's
  // acknowledgement field, here still 0, so that the sender accepts it.
  EXPECT_EQ(out[0].tcp.seq, other.ack);
  Send(other.seg(kRST).Build());
  EXPECT_TRUE(Sent().empty());

  // Abort and closing with unread data both send RST.
  App a2 = V4App();
  a2.src.port = 40002;
  auto c2 = Connect(a2);
  ASSERT_TRUE(c2);
  AppSend(a2, Bytes("unread"));
  Sent();
  // Six received bytes have not been read and are lost by closing, so the peer must see a RST and
  // not an orderly FIN.
  c2->Close();
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kRST);
}

// A RST at the next sequence number while the handler has not read what the application sent.
// After the application's FIN every byte it sent is here and acknowledged: the handler reads all
// of it, then EOF (in TIME-WAIT the RST is ignored; elsewhere the connection ends and writes fail
// with the reset). Before that FIN the stream is cut short and the read reports the reset.
TEST_F(MemoryStack, ResetWithUnreadDataInEachState) {
  // How far the handler's own FIN has got when the RST comes: not sent, sent but not acknowledged,
  // acknowledged, or sent only after the application's FIN. Together with theirFin this selects
  // one of the seven states.
  enum class OurFin { None, Sent, Acked, AfterTheirs };
  struct Case {
    const char* name;
    OurFin ours;
    bool theirFin;
    TcpState before;
  };
  const Case cases[] = {
      {"ESTABLISHED", OurFin::None, false, TcpState::Established},
      {"FIN-WAIT-1", OurFin::Sent, false, TcpState::FinWait1},
      {"FIN-WAIT-2", OurFin::Acked, false, TcpState::FinWait2},
      {"CLOSE-WAIT", OurFin::None, true, TcpState::CloseWait},
      {"LAST-ACK", OurFin::AfterTheirs, true, TcpState::LastAck},
      {"CLOSING", OurFin::Sent, true, TcpState::Closing},
      {"TIME-WAIT", OurFin::Acked, true, TcpState::TimeWait},
  };
  StackOptions o;
  // Short enough for the TIME-WAIT case to outwait it with 300 ms, yet long enough for that
  // connection to be still there when the RST arrives and the data is read.
  o.timeWait = 200ms;
  Start(o);
  std::uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app = V4App();
    app.src.port = port++;
    auto conn = Connect(app);
    ASSERT_TRUE(conn);
    if (c.ours == OurFin::Sent || c.ours == OurFin::Acked) {
      ASSERT_TRUE(conn->CloseWrite().has_value());
    }
    // When this is skipped for OurFin::Sent, the later segments still carry the old
    // acknowledgement number. Our FIN stays unacknowledged, and the application's FIN leads to
    // CLOSING and not TIME-WAIT.
    if (c.ours == OurFin::Acked) {
      app.ack += 1;
      Send(app.seg(kACK).Build());
    }
    const auto data = Pattern(3000, port);
    AppSend(app, std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
    AppSend(app, std::vector<std::uint8_t>(data.begin() + 1000, data.end()));
    if (c.theirFin) AppSend(app, {}, kFIN);
    if (c.ours == OurFin::AfterTheirs) {
      ASSERT_TRUE(conn->CloseWrite().has_value());
    }
    // Proves that the steps above really reached the state named in the table; otherwise the RST
    // would test something else under that name.
    ASSERT_EQ(conn->State(), c.before);
    Sent();

    Send(app.seg(kRST).Build());
    EXPECT_TRUE(Sent().empty()) << "a RST is never answered";
    std::vector<std::uint8_t> buf(4096);
    if (!c.theirFin) {
      EXPECT_EQ(conn->State(), TcpState::Closed);
      auto r = Run(conn->Read(buf));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "connection reset by peer");
      EXPECT_EQ(stack->TcpConnections(), 0u);
      continue;
    }
    EXPECT_EQ(conn->State(), c.before == TcpState::TimeWait ? TcpState::TimeWait : TcpState::Closed);
    EXPECT_EQ(ReadAll(*conn, data.size()), data);
    auto r = Run(conn->Read(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrEOF())) << r.error().text();
    auto w = Run(conn->Write(Bytes("x")));
    ASSERT_FALSE(w.has_value());
    // Of the cases that get this far, only CLOSE-WAIT still had its sending side open, so only
    // there is the reset the reason that must be reported. In the others the handler had already
    // finished writing, and any error will do.
    if (c.before == TcpState::CloseWait) {
      EXPECT_EQ(w.error().text(), "connection reset by peer");
    }
    if (c.before == TcpState::TimeWait) {
      Wait(300ms);
      EXPECT_EQ(conn->State(), TcpState::Closed) << "TIME-WAIT still ends on its timer";
    }
    // Everything has been read by now, so closing must not send the RST that unread data would
    // cause.
    conn->Close();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(stack->TcpConnections(), 0u);
  }
}

TEST_F(MemoryStack, OutOfOrderDuplicatesAndSack) {
  Start();
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  auto data = Pattern(4000, 1);
  // Builds bytes from to from + n of data at their own place in the stream and leaves app.seq
  // alone, so pieces can be sent in any order and more than once.
  auto piece = [&](std::size_t from, std::size_t n) {
    auto s = app.seg(kACK, std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                                     data.begin() + static_cast<std::ptrdiff_t>(from + n)));
    s.seq = app.seq + static_cast<std::uint32_t>(from);
    return s.Build();
  };
  // Pieces 3, 1 (twice), 0 overlapping 1, then 2 with the FIN already seen.
  auto fin = app.seg(kACK | kFIN);
  fin.seq = app.seq + 4000;
  Send(fin.Build());
  Send(piece(3000, 1000));
  auto out = Sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().tcp.ack, app.seq) << "a gap must be reported with a duplicate ACK";
  TcpOptions none;
  ASSERT_FALSE(out.back().tcp.options.empty()) << "SACK blocks expected";
  Send(piece(1000, 1000));
  Send(piece(1000, 1000));
  Send(piece(0, 1500));
  // Bytes 0 to 1999 are in order now, with 1000 to 1499 received three times but counted once. The
  // piece at 3000 is held beyond the gap and is not counted as readable.
  EXPECT_EQ(conn->Buffered(), 2000u);
  Send(piece(2000, 1000));
  out = Sent();
  ASSERT_FALSE(out.empty());
  // Filling the gap at 2000 joins the piece at 3000 and the FIN that came first: 4000 bytes plus
  // one for the FIN gives 4001.
  EXPECT_EQ(out.back().tcp.ack, app.seq + 4001) << "data and the early FIN all acknowledged";
  EXPECT_EQ(ReadAll(*conn, 4000), data);
  std::vector<std::uint8_t> buf(8);
  EXPECT_TRUE(Run(conn->Read(buf)).error().is(ErrEOF()));
}

TEST_F(MemoryStack, RetransmitsOnTimeoutAndOnDuplicateAcks) {
  StackOptions o;
  o.initialRto = 50ms;
  o.minRto = 20ms;
  Start(o);
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  auto data = Pattern(5 * 1460, 2);
  ASSERT_TRUE(Run(conn->Write(data)).has_value());
  auto first = Sent();
  // 7300 bytes at the agreed 1460 a segment make five, all inside the window of 65535, so they
  // leave at once without waiting for an ACK.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].tcp.seq, app.ack);
  // No acknowledgement: the first segment comes again after the time-out, then with backoff.
  Wait(80ms);
  auto again = Sent();
  ASSERT_GE(again.size(), 1u);
  EXPECT_EQ(again[0].tcp.seq, app.ack);
  EXPECT_EQ(again[0].data(), first[0].data());
  // If the first time-out comes at 50 ms and the next is doubled to 100, the second copy is due at
  // about 150 ms: nothing yet at 140, but something by 240.
  Wait(60ms);
  EXPECT_TRUE(Sent().empty()) << "the second time-out must be twice as long";
  Wait(100ms);
  EXPECT_FALSE(Sent().empty());
  // The application has segment 0 now; three duplicate ACKs for segment 1 bring it at once.
  app.ack += 1460;
  Send(app.seg(kACK).Build());
  Sent();
  // These repeat the ACK just sent with no data and the same window, which makes them duplicates.
  // The third must bring the segment without waiting for the timer.
  for (int i = 0; i < 3; ++i) Send(app.seg(kACK).Build());
  auto fast = Sent();
  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast[0].tcp.seq, app.ack);
  // At least two copies came from time-outs and one from the duplicate ACKs.
  EXPECT_GE(stack->Stats().tcpRetransmits, 3u);
  app.ack += 4 * 1460;
  Send(app.seg(kACK).Build());
  EXPECT_EQ(conn->Unacknowledged(), 0u);
}

TEST_F(MemoryStack, ReceiveWindowFollowsUnreadData) {
  StackOptions o;
  o.tcpReceiveBuffer = 16384;
  Start(o);
  App app = V4App();
  auto conn = Connect(app, false);  // no window scaling: the field is the window
  ASSERT_TRUE(conn);
  auto data = Pattern(1000, 3);
  std::uint16_t lastWindow = 0xffff;
  // The buffer holds 16 segments of 1000 bytes and 384 of a 17th, so the last one is taken in part
  // and seq must follow the ACK, not the amount sent. FlushAcks forces out any delayed ACK, and
  // the limit of 40 ends the loop if the window never closes.
  for (int i = 0; i < 40 && lastWindow != 0; ++i) {
    Send(app.seg(kACK, data).Build());
    stack->FlushAcks();
    auto out = Sent();
    if (!out.empty()) {
      app.seq = out.back().tcp.ack;  // what the stack took
      lastWindow = out.back().tcp.window;
    }
  }
  EXPECT_EQ(lastWindow, 0);
  EXPECT_EQ(conn->Buffered(), 16384u) << "never more than the buffer";
  // Data beyond the closed window is not taken.
  auto beyond = app.seg(kACK, Bytes("zzzz"));
  Send(beyond.Build());
  EXPECT_EQ(conn->Buffered(), 16384u);
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.window, 0);
  // Reading opens the window with an update the application can see.
  std::vector<std::uint8_t> buf(8192);
  // Reads half the buffer. The application sends nothing here, so the stack must announce the
  // space unasked, or a sender stopped by a zero window would learn of it only by probing.
  ASSERT_TRUE(Run(conn->Read(buf)).has_value());
  out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(out[0].tcp.window, 8192);
}

// 5,000 connections whose handler never reads, each fed until its window closes: the stack's
// buffers together stay within the budget (the default 256 MiB, not 5,000 x 1 MiB), the budget is
// what limits them (they hold nearly all of it), and a connection opened once it is spent is
// offered no window instead of memory.
TEST_F(MemoryStack, BuffersOfAllConnectionsStayWithinTheBudget) {
  link = std::make_shared<MemoryLink>(65535);  // 64 KiB segments keep the feeding short
  Start();
  const std::size_t budget = stack->Options().tcpBufferBudget;
  ASSERT_EQ(budget, std::size_t(256) << 20);
  const auto chunk = Pattern(65000, 9);
  std::size_t peak = 0, taken = 0, starved = 0;
  std::vector<std::shared_ptr<TcpConn>> conns;
  for (int i = 0; i < 5000; ++i) {
    App app = V4App();
    // The source port alone keeps the 5,000 connections apart, from 1024 to 6023, all within the
    // 16-bit range.
    app.src.port = static_cast<std::uint16_t>(1024 + i);
    auto syn = app.seg(kSYN);
    syn.ack = 0;
    syn.options = {2, 4, 0xfd, 0xe8, 1, 3, 3, 7};  // MSS 65000, window scale 7
    Send(syn.Build());
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u) << i;
    app.seq += 1;
    app.ack = out[0].tcp.seq + 1;
    Send(app.seg(kACK).Build());
    ASSERT_EQ(handler.tcp.size(), conns.size() + 1) << i;
    conns.push_back(handler.tcp.back());
    std::uint32_t window = std::uint32_t(out[0].tcp.window);  // the SYN's is not scaled
    // Feeds while a whole chunk fits in the window last shown. A connection whose SYN-ACK already
    // offers less than 65000 bytes gets nothing and is counted as starved below.
    for (int n = 0; n < 40 && window >= chunk.size(); ++n) {
      Send(app.seg(kACK, chunk).Build());
      stack->FlushAcks();
      auto acks = Sent();
      if (acks.empty()) break;
      // Counts what the stack acknowledged and not what was sent. The difference is taken in 32
      // bits, so it stays right if the sequence number wraps.
      taken += acks.back().tcp.ack - app.seq;
      app.seq = acks.back().tcp.ack;
      window = std::uint32_t(acks.back().tcp.window) << 7;
    }
    if (conns.back()->Buffered() == 0) ++starved;
    peak = std::max(peak, stack->TcpBufferBytes());
  }
  std::size_t held = 0;
  for (auto& c : conns) held += c->BufferCapacity();
  // The stack's running total must equal the sum of what the connections really hold; a drift
  // between them would make the budget limit the wrong amount.
  EXPECT_EQ(held, stack->TcpBufferBytes());
  EXPECT_LE(peak, budget);
  // Requires more than 224 of the 256 MiB to be used. At 1 MiB each, about 256 connections use up
  // the budget, which leaves some 4,700 with nothing, well over the 4,000 asked for below.
  EXPECT_GT(taken, budget - budget / 8) << "the budget is what stopped the feeding";
  EXPECT_GT(starved, 4000u) << "connections opened once the budget was spent hold nothing";
}

// A write held back because the budget is spent goes out once another connection gives its
// buffer back, without any signal of its own.
TEST_F(MemoryStack, WriteHeldBackByTheBudgetGoesOutWhenItFrees) {
  StackOptions o;
  o.tcpReceiveBuffer = 16384;
  // The budget equals one receive buffer, so the first connection can use all of it and leave
  // nothing for the second one's write.
  o.tcpBufferBudget = 16384;
  o.idleRelease = 20ms;
  Start(o);
  App a = V4App();
  auto first = Connect(a, false);
  ASSERT_TRUE(first);
  const auto data = Pattern(1000, 5);
  for (int i = 0; i < 40 && stack->TcpBufferBytes() < o.tcpBufferBudget; ++i) {
    Send(a.seg(kACK, data).Build());
    stack->FlushAcks();
    auto out = Sent();
    if (!out.empty()) a.seq = out.back().tcp.ack;
  }
  ASSERT_EQ(stack->TcpBufferBytes(), o.tcpBufferBudget);

  App b = V4App();
  b.src.port = 40001;
  auto second = Connect(b, false);
  ASSERT_TRUE(second);
  const auto reply = Pattern(500, 6);
  // Kept by the task itself, which may outlive a failed check until the stack closes.
  auto wrote = std::make_shared<std::optional<Result<std::size_t>>>();
  asio::co_spawn(
      io,
      [wrote, conn = second, bytes = reply]() -> asio::awaitable<void> { wrote->emplace(co_await conn->Write(bytes)); },
      asio::detached);
  // Five times idleRelease, yet the first connection must keep its buffer, because it still holds
  // unread data. The write is spawned and not passed to Run, which would block here for good.
  Wait(100ms);
  EXPECT_FALSE(wrote->has_value()) << "written with the budget spent";
  for (auto& seg : Sent()) EXPECT_TRUE(seg.data().empty());

  const std::size_t held = first->Buffered();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(ReadAll(*first, held).size(), held);
  Wait(200ms);  // the first connection's idle buffer goes back; the writer looks again
  ASSERT_TRUE(wrote->has_value()) << "still held back after the budget freed";
  ASSERT_TRUE(wrote->value().has_value()) << wrote->value().error().text();
  EXPECT_EQ(*wrote->value(), reply.size());
  std::vector<std::uint8_t> got;
  for (auto& seg : Sent()) {
    // The first connection may also have sent segments, such as window updates after the read, so
    // only those for the second one's port count as the reply.
    if (seg.tcp.dstPort == b.src.port) {
      auto d = seg.data();
      got.insert(got.end(), d.begin(), d.end());
    }
  }
  EXPECT_EQ(got, reply);
}

TEST_F(MemoryStack, IdleBuffersAreGivenBackAndGrowAgain) {
  StackOptions o;
  o.idleRelease = 20ms;
  Start(o);
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  // The second round starts from a capacity of 0, so it shows that buffers given back are
  // allocated again and carry data correctly in both directions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A full-size transfer each way: 64 segments in, 100,000 bytes out.
    std::vector<std::uint8_t> in;
    for (int i = 0; i < 64; ++i) {
      auto d = Pattern(1460, static_cast<std::uint8_t>(i + round));
      in.insert(in.end(), d.begin(), d.end());
      AppSend(app, d);
    }
    EXPECT_GE(conn->BufferCapacity(), in.size());
    EXPECT_EQ(ReadAll(*conn, in.size()), in);
    auto outData = Pattern(100000, static_cast<std::uint8_t>(7 + round));
    auto w = Run(conn->Write(outData));
    ASSERT_TRUE(w.has_value());
    std::vector<std::uint8_t> got;
    const std::uint32_t first = app.ack;
    for (int i = 0; i < 200 && got.size() < outData.size(); ++i) {
      for (auto& seg : Sent()) {
        auto d = seg.data();
        got.insert(got.end(), d.begin(), d.end());
      }
      // Acknowledges the bytes collected so far, which opens room for more. The packets are joined
      // in the order sent, so a gap or a repeated segment would show up when got is compared with
      // outData.
      app.ack = first + static_cast<std::uint32_t>(got.size());  // everything so far
      Send(app.seg(kACK).Build());
    }
    ASSERT_EQ(got, outData);
    EXPECT_EQ(conn->Unacknowledged(), 0u);
    // Quiet for a while: both buffers go back.
    Wait(60ms);
    EXPECT_EQ(conn->BufferCapacity(), 0u);
  }
}

TEST_F(MemoryStack, ScaledWindowIsTakenToItsLastByte) {
  // With window scaling the window field counts units of 2^scale bytes, so the edge a window
  // update shows is rounded. A sender that fills every window it is shown to the last byte, while
  // the application reads odd amounts, must never see a byte of it dropped.
  Start();
  App app = V4App();
  auto syn = app.seg(kSYN);
  syn.options = {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2};
  Send(syn.Build());
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  TcpOptions o;
  ASSERT_TRUE(ParseTcpOptions(out[0].tcp.options, o));
  ASSERT_GE(o.wscale, 1);
  app.seq += 1;
  app.ack = out[0].tcp.seq + 1;
  std::uint32_t edge = app.seq + out[0].tcp.window;  // the window of a SYN is never scaled
  Send(app.seg(kACK).Build());
  Sent();
  ASSERT_EQ(handler.tcp.size(), 1u);
  auto conn = handler.tcp.back();

  auto data = Pattern(3 << 20, 4);
  // Reads of 7001 bytes keep the free space off the multiples of the window unit, which brings the
  // rounding into play. At that size 3 MiB take about 450 rounds, far fewer than the 2000 allowed.
  std::vector<std::uint8_t> got, buf(7001);
  std::size_t sent = 0;
  for (int round = 0; round < 2000 && got.size() < data.size(); ++round) {
    // Like a real sender, take every window update at once, also those in the middle of a burst.
    std::uint32_t acked = 0;
    auto takeAcks = [&] {
      for (auto& p : Sent()) {
        acked = p.tcp.ack;
        // The field counts units, so with a shift of 7 a field of 10 means 1280 bytes beyond the
        // acknowledged number. The sender may use all of them.
        edge = p.tcp.ack + (static_cast<std::uint32_t>(p.tcp.window) << o.wscale);
      }
    };
    takeAcks();
    while (SeqLT(app.seq, edge) && sent < data.size()) {
      // The smallest of a full segment, the room left before the edge and the data left to send.
      // The middle term makes the last segment end exactly at the edge.
      std::size_t n = std::min<std::size_t>({1460, edge - app.seq, data.size() - sent});
      AppSend(app, std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(sent),
                                             data.begin() + static_cast<std::ptrdiff_t>(sent + n)));
      sent += n;
      takeAcks();
    }
    stack->FlushAcks();
    takeAcks();
    // FlushAcks has forced out the last ACK, so anything short of app.seq means that bytes were
    // refused. acked restarts at 0, so each round also needs at least one segment from the stack.
    ASSERT_EQ(acked, app.seq) << "round " << round << ": data inside the window was dropped";
    auto r = Run(conn->Read(buf));
    ASSERT_TRUE(r.has_value());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(sent, data.size());
  EXPECT_TRUE(got == data) << "the bytes read differ from the bytes sent";
}

TEST_F(MemoryStack, ZeroWindowProbing) {
  StackOptions o;
  o.initialRto = 30ms;
  o.minRto = 20ms;
  Start(o);
  App app = V4App();
  auto conn = Connect(app, false);
  ASSERT_TRUE(conn);
  auto closed = app.seg(kACK);
  closed.window = 0;
  Send(closed.Build());
  // The write completes although nothing can be sent: the stack keeps the bytes until the window
  // opens.
  auto w = Run(conn->Write(Bytes("waiting")));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(Sent().empty()) << "nothing may go into a closed window";
  Wait(50ms);
  auto probes = Sent();
  ASSERT_FALSE(probes.empty());
  // The number just before the next one is already acknowledged, so the probe delivers nothing new
  // but makes the peer answer with its current window. The 50 ms wait leaves room for the 30 ms
  // timer.
  EXPECT_EQ(probes[0].tcp.seq, app.ack - 1) << "probe with an old sequence number";
  EXPECT_TRUE(probes[0].tcp.payload.empty());
  // The answer reopens the window and the data goes.
  Send(app.seg(kACK).Build());
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), Bytes("waiting"));
}

TEST_F(MemoryStack, UdpAssociations) {
  Start();
  for (App app : {V4App(), V6App()}) {
    app.dst.port = 53;
    Send(Udp(app.src, app.dst, Bytes("query")));
    Send(Udp(app.src, app.dst, Bytes("second")));
    ASSERT_EQ(handler.udp.size(), 1u) << "one association per source and destination";
    auto u = handler.udp.back();
    handler.udp.clear();
    EXPECT_EQ(u->Destination(), app.dst);
    std::vector<std::uint8_t> buf(3);
    auto r = Run(u->Read(buf));
    ASSERT_TRUE(r.has_value());
    // The rest of the datagram is dropped and not kept for the next Read: after "que" the next
    // read returns "second", not "ry".
    EXPECT_EQ(*r, 3u) << "a short buffer gets the start of the datagram";
    buf.resize(100);
    r = Run(u->Read(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 6), Bytes("second"));
    // No datagram is left, so only the deadline can end this read. The one error must match both
    // the deadline error and the general timeout error.
    u->SetReadDeadline(Clock::now() + 20ms);
    r = Run(u->Read(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded()));
    EXPECT_TRUE(r.error().is(ErrTimeout()));
    EXPECT_EQ(r.error().text(), "i/o timeout");

    ASSERT_TRUE(u->Write(Bytes("answer")).has_value());
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].ok);
    EXPECT_EQ(out[0].ip.src, app.dst.addr);
    EXPECT_EQ(out[0].ip.dst, app.src.addr);
    Checksum c;
    c.AddPseudo(out[0].ip.src, out[0].ip.dst, kProtoUDP, static_cast<std::uint32_t>(out[0].ip.payload.size()));
    c.Add(out[0].ip.payload);
    EXPECT_EQ(c.Finish(), 0);
    u->Close();
    auto closed = u->Write(Bytes("x"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is(ErrClosed()));
    EXPECT_EQ(closed.error().text(), "use of closed network connection");
    // Close takes the association out of the stack at once. Otherwise the table would still hold
    // an entry when the next family begins.
    EXPECT_EQ(stack->UdpAssociations(), 0u);
  }
}

TEST_F(MemoryStack, LargestDatagramInFragmentsBothWays) {
  Start();
  std::mt19937 rng(5);
  for (App app : {V4App(), V6App()}) {
    SCOPED_TRACE(app.dst.ToString());
    auto payload = Pattern(UdpConn::kMaxDatagram, app.src.addr.v6 ? 6 : 4);
    auto transport = UdpTransport(app.src, app.dst, payload);
    auto frags = Fragments(app.src.addr, app.dst.addr, kProtoUDP, transport, 1400, 77);
    // The fixed seed gives the same shuffle for every run with one library. Arrival out of order
    // means that the total length may be known before the first bytes are there.
    std::shuffle(frags.begin(), frags.end(), rng);
    for (auto& f : frags) Send(f);
    ASSERT_EQ(handler.udp.size(), 1u);
    auto u = handler.udp.back();
    handler.udp.clear();
    std::vector<std::uint8_t> buf(70000);
    auto r = Run(u->Read(buf));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));

    // The reply leaves in fragments that fit the link and reassemble to the same datagram.
    ASSERT_TRUE(u->Write(payload).has_value());
    Reassembler r2;
    std::span<const std::uint8_t> whole;
    std::uint8_t proto = 0;
    int complete = 0;
    for (auto& o : Sent()) {
      ASSERT_TRUE(o.ok);
      ASSERT_LE(o.raw.size(), 1500u);
      ASSERT_TRUE(o.ip.fragment);
      // Feeds the stack's output through a separate Reassembler. Exactly one fragment may complete
      // the datagram; the whole is 8 bytes longer than the payload because of the UDP header.
      if (r2.Add(o.ip, Clock::now(), whole, proto) == Reassembler::Outcome::Complete) ++complete;
    }
    ASSERT_EQ(complete, 1);
    ASSERT_EQ(whole.size(), payload.size() + 8);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), whole.begin() + 8));
    u->Close();
  }
  EXPECT_EQ(stack->Stats().reassembled, 2u);
}

TEST_F(MemoryStack, FragmentAttacksAreDropped) {
  Start();
  App app = V4App();
  auto transport = UdpTransport(app.src, app.dst, Pattern(3000, 9));
  auto frags = Fragments(app.src.addr, app.dst.addr, kProtoUDP, transport, 1000, 5);
  // A longer copy of the first fragment overlaps the second and poisons the datagram.
  auto overlap = Fragments(app.src.addr, app.dst.addr, kProtoUDP,
                           std::vector<std::uint8_t>(transport.begin(), transport.begin() + 1016), 1008, 5)[0];
  Send(frags[0]);
  Send(overlap);
  Send(frags[1]);
  Send(frags[2]);
  EXPECT_TRUE(handler.udp.empty());
  EXPECT_GE(stack->Stats().reassemblyDropped, 1u);

  // Incomplete datagrams time out and give their memory back.
  Reassembler::Limits lim;
  lim.timeout = 10ms;
  Reassembler r(lim);
  IpPacket ip;
  ASSERT_EQ(ParseIp(frags[0], ip), Verdict::Ok);
  std::span<const std::uint8_t> whole;
  std::uint8_t proto;
  EXPECT_EQ(r.Add(ip, Clock::now(), whole, proto), Reassembler::Outcome::Pending);
  EXPECT_GT(r.Bytes(), 0u);
  // Expire is given the time, so passing a moment 20 ms ahead gets past the 10 ms limit without
  // sleeping. It returns how many datagrams were dropped.
  EXPECT_EQ(r.Expire(Clock::now() + 20ms), 1u);
  EXPECT_EQ(r.Bytes(), 0u);
}

TEST_F(MemoryStack, AnswersIcmpEcho) {
  Start();
  std::vector<std::uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  // The checksum is computed while its two bytes are still 0 and then stored over them.
  Store16(&echo[2], InternetChecksum(echo));
  Send(IpWrap(V4(10, 0, 0, 2), V4(8, 8, 8, 8), kProtoICMP, echo));
  auto out = Sent();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].ok);
  EXPECT_EQ(out[0].ip.src, V4(8, 8, 8, 8));
  auto reply = std::vector<std::uint8_t>(out[0].ip.payload.begin(), out[0].ip.payload.end());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(InternetChecksum(reply), 0);
  // The reply changes type 8 to 0, so its checksum must differ too. Everything from byte 4 on,
  // identifier, sequence number and data, comes back as sent.
  EXPECT_TRUE(std::equal(echo.begin() + 4, echo.end(), reply.begin() + 4));
  EXPECT_EQ(stack->Stats().icmpEchoReplies, 1u);
}

TEST_F(MemoryStack, MalformedPacketsAreDroppedAndCounted) {
  Start();
  App app = V4App();
  App app6 = V6App();
  auto syn = app.seg(kSYN).Build();
  auto syn6 = app6.seg(kSYN).Build();
  auto udp = Udp(app.src, app.dst, Bytes("x"));
  enum Counter { kMalformed, kChecksum, kUnsupported };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Counter counter;
  };
  auto mutate = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  // Makes the IPv4 header checksum right again after a change, so the packet is refused for the
  // field under test and not for its checksum. It covers the first 20 bytes, a header without
  // options.
  auto refix4 = [](std::vector<std::uint8_t> p) {
    Store16(&p[10], 0);
    Store16(&p[10], InternetChecksum({p.data(), 20}));
    return p;
  };
  // Each row names the single counter it must raise, which also fixes the order of the checks. A
  // TCP data offset changed without repairing the checksum counts as a bad checksum, since that is
  // tested first; the repaired form below counts as malformed.
  std::vector<Case> cases = {
      {"empty", {}, kMalformed},
      {"version 5", mutate(syn, 0, 0x55), kMalformed},
      {"truncated IPv4 header", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 12), kMalformed},
      {"IHL below 5", refix4(mutate(syn, 0, 0x44)), kMalformed},
      {"IHL beyond the packet", refix4(mutate(syn, 0, 0x4f)), kMalformed},
      {"total length beyond the packet", refix4(mutate(syn, 2, 0x7f)), kMalformed},
      {"IPv4 header checksum", mutate(syn, 10, static_cast<std::uint8_t>(syn[10] ^ 1)), kChecksum},
      {"reserved fragment flag", refix4(mutate(syn, 6, 0x80)), kMalformed},
      {"TCP checksum", mutate(syn, 20 + 16, static_cast<std::uint8_t>(syn[36] ^ 0x40)), kChecksum},
      {"TCP data offset beyond segment", mutate(syn, 20 + 12, 0xf0), kChecksum},
      {"UDP length beyond packet", mutate(udp, 20 + 4, 0x40), kMalformed},
      {"multicast destination", refix4(mutate(syn, 16, 239)), kUnsupported},
      {"IPv6 payload length beyond packet", mutate(syn6, 4, 0x40), kMalformed},
      {"IPv6 truncated", std::vector<std::uint8_t>(syn6.begin(), syn6.begin() + 30), kMalformed},
      {"IPv6 unknown next header", mutate(syn6, 6, 99), kUnsupported},
      {"IPv6 multicast destination", mutate(syn6, 24, 0xff), kUnsupported},
  };
  // A TCP header whose data offset is valid for the checksum but points past the end.
  {
    Tcp t = app.seg(kSYN);
    auto p = t.Build();
    // The upper four bits claim 15 words, a 60-byte header, in a segment of 20 bytes. Offset 36
    // below is the TCP checksum, 16 bytes into the segment, cleared before it is computed again.
    p[20 + 12] = 0xf0;
    Checksum c;
    Store16(&p[36], 0);
    c.AddPseudo(app.src.addr, app.dst.addr, kProtoTCP, static_cast<std::uint32_t>(p.size() - 20));
    c.Add({p.data() + 20, p.size() - 20});
    Store16(&p[36], c.Finish());
    cases.push_back({"TCP data offset beyond segment, good checksum", p, kMalformed});
  }
  {
    Tcp t = app.seg(kSYN);
    t.options = {3, 9, 1, 1};  // window-scale option with an impossible length
    cases.push_back({"bad TCP option length", t.Build(), kMalformed});
  }
  {
    Tcp t = app.seg(kSYN | kFIN);
    cases.push_back({"SYN with FIN", t.Build(), kMalformed});
  }
  {
    // A hop-by-hop header whose length runs past the packet.
    std::vector<std::uint8_t> ext = {kProtoTCP, 200, 0, 0, 0, 0, 0, 0};
    // The extension's length byte counts units of 8 bytes after the first 8, so 200 claims 1608
    // bytes where 8 are present. The 0 passed as the protocol is the hop-by-hop header.
    auto p = IpWrap(app6.src.addr, app6.dst.addr, 0, ext);
    cases.push_back({"IPv6 extension header beyond packet", p, kMalformed});
  }
  {
    auto f = Fragments(app.src.addr, app.dst.addr, kProtoUDP, Pattern(100, 1), 64, 1)[0];
    f.resize(f.size() - 3);
    // Writes the shorter size into the total length, so the packet agrees with itself and only the
    // fragment rule is broken: offsets count in units of 8 bytes, so every piece but the last must
    // be a multiple of 8.
    Store16(&f[2], static_cast<std::uint16_t>(f.size()));
    cases.push_back({"non-final fragment not a multiple of 8", refix4(f), kMalformed});
  }
  {
    // The checksum field is left at 0, while the right value for these bytes is 0xf7fe (the words
    // add to 0x0801).
    std::vector<std::uint8_t> echo = {8, 0, 0, 0, 0, 0, 0, 1};
    cases.push_back({"ICMP checksum", IpWrap(app.src.addr, app.dst.addr, kProtoICMP, echo), kChecksum});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = stack->Stats();
    // Calls the stack directly and not through the link, so the counters read before and after
    // belong to this one packet. Each refusal must raise exactly one of them, draw no answer and
    // leave no connection.
    stack->Input(c.packet);
    stack->FlushAcks();
    auto after = stack->Stats();
    EXPECT_EQ(after.malformed - before.malformed, c.counter == kMalformed ? 1u : 0u);
    EXPECT_EQ(after.badChecksum - before.badChecksum, c.counter == kChecksum ? 1u : 0u);
    EXPECT_EQ(after.unsupported - before.unsupported, c.counter == kUnsupported ? 1u : 0u);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(stack->TcpConnections(), 0u);
  }
  // Random damage to valid packets never crashes and never creates state from nothing valid.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    auto p = (i % 3 == 0) ? syn : (i % 3 == 1 ? syn6 : udp);
    int flips = 1 + static_cast<int>(rng() % 4);
    // Two flips can hit the same bit and cancel out, so a few packets may still be valid. That is
    // why this loop checks no counters and only has to get through the Pump below.
    for (int k = 0; k < flips; ++k) p[rng() % p.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // About a quarter are also cut short, possibly to an empty packet.
    if (rng() % 4 == 0) p.resize(rng() % p.size());
    link->Inject(p);
  }
  Pump();
}

TEST_F(MemoryStack, CloseEndsEverything) {
  Start();
  App app = V4App();
  auto conn = Connect(app);
  ASSERT_TRUE(conn);
  Send(Udp(app.src, app.dst, Bytes("u")));
  ASSERT_EQ(handler.udp.size(), 1u);
  std::optional<Result<std::size_t>> pending;
  std::vector<std::uint8_t> buf(16);
  // Run would wait forever here, since no data comes. The read is left pending and refers to buf
  // and pending by reference, so both must live until Close has ended it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pending = co_await conn->Read(buf); }, asio::detached);
  Pump();
  EXPECT_FALSE(pending.has_value());
  Run(stack->Close());
  Pump();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  auto out = Sent();
  // The RST for the TCP connection is the only packet: the UDP association ends silently. Its read
  // must fail too, although the datagram sent above was never read.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kRST) << "the application learns that the connection is gone";
  EXPECT_FALSE(Run(handler.udp[0]->Read(buf)).has_value());
  EXPECT_EQ(stack->TcpConnections(), 0u);
  // The stack is already closed; with the pointer empty, TearDown does not close it a second time.
  stack.reset();
}

}  // namespace
}  // namespace t31::netstack
