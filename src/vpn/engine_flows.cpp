// The flows: admission of every connection and association the stack hands over, one relay per
// admitted flow, the copiers in both directions and the teardown that gives the slot back.
//
// How a TCP relay ends decides how its local connection ends. Only the exit's end record is a
// clean end: the application gets FIN after every byte the exit sent. Anything else (the channel
// broken or closed without an end record, a message that does not decrypt, an invalid record, the
// engine stopping, the other direction not finishing within the drain time, a relay that never
// opened) resets the local connection, so an application that reads until the connection closes
// sees an error instead of taking a cut-off transfer for a complete one. Upstream likewise: only
// the application's FIN sends the end record. When the local connection fails (the application
// resets it, it times out) or the stream cannot take its bytes, the channel is closed without an
// end record, which the exit can only read as a broken relay, never as the end of the upload.
#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/tcp_conn.hpp"
#include "netstack/udp_conn.hpp"
#include "protocol/limits.hpp"
#include "protocol/noise.hpp"
#include "vpn/count_writer.hpp"
#include "vpn/targets.hpp"
#include "vpn/engine.hpp"

namespace t31 {

namespace asio = boost::asio;

namespace {

// A copier moves at most 32 KiB per write. The upstream copier's buffer starts small and doubles
// whenever a read fills it, up to that size, and is given back whenever the application has
// nothing more on its way, so an idle flow (most of them) holds none. The downstream copier needs
// no buffer of its own: it writes straight from the stream's record. Upstream, the largest chunk
// is a little under 32 KiB: with its record type, the channel's tag and the masked frame header
// (8 bytes) it fills exactly two 16 KiB TLS records, where a full 32 KiB would spill 25 bytes into
// a third record.
constexpr std::size_t kCopyBufferFirst = 4 * 1024;
constexpr std::size_t kCopyBufferMax = 32 * 1024;
constexpr std::size_t kUpstreamChunkMax = 32 * 1024 - (8 + 1 + TagSize);

// The stream as a writer: a failed write reports the data bytes already sent.
struct StreamWriter {
  Stream& s;
  asio::awaitable<WriteResult> Write(std::span<const std::uint8_t> p) {
    std::size_t sent = 0;
    auto r = co_await s.Write(p, &sent);
    if (!r) co_return WriteResult{sent, fail(r.error())};
    co_return WriteResult{*r, {}};
  }
};

// The local connection as a writer: waits until everything is queued.
struct ConnWriter {
  netstack::TcpConn& c;
  asio::awaitable<WriteResult> Write(std::span<const std::uint8_t> p) {
    std::size_t done = 0;
    while (done < p.size()) {
      auto r = co_await c.Write(p.subspan(done));
      if (!r) co_return WriteResult{done, fail(r.error())};
      if (*r == 0) co_return WriteResult{done, fail("short write")};
      done += *r;
    }
    co_return WriteResult{done, {}};
  }
};

// Copies until the source ends (no error: the application's FIN, ErrEOF) or a read or write
// fails (that error). `idle()` tells that the source has nothing ready, `wait()` waits until it
// may have: the buffer is given back in between.
template <class Read, class Idle, class Wait, class W>
asio::awaitable<Status> copyAll(Read read, Idle idle, Wait wait, W& w, std::size_t max) {
  std::size_t size = kCopyBufferFirst;
  std::unique_ptr<std::uint8_t[]> buf;
  for (;;) {
    if (idle()) {
      buf.reset();
      co_await wait();
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    Result<std::size_t> n = co_await read(std::span<std::uint8_t>(buf.get(), size));
    if (!n) {
      if (n.error().is(ErrEOF())) co_return Status{};
      co_return fail(n.error());
    }
    if (*n == 0) continue;
    WriteResult wr = co_await w.Write(std::span<const std::uint8_t>(buf.get(), *n));
    if (!wr.err) co_return fail(wr.err.error());
    if (wr.n != *n) co_return fail("short write");
    if (*n == size && size < max) {
      size = std::min(size * 2, max);
      buf.reset();
    }
  }
}

// Copies the stream's records to `w` in chunks of at most `max` bytes, from the stream's own
// buffer, until the exit's end record (no error) or a read or write fails (that error). The
// connection under the channel ending (EOF) is an error like any other: only the end record
// says that the exit sent everything.
template <class W>
asio::awaitable<Status> copyStream(Stream& s, W& w, std::size_t max) {
  for (;;) {
    auto v = co_await s.ReadView(max);
    if (!v) {
      if (v.error().is(ErrEndOfStream())) co_return Status{};
      co_return fail(v.error());
    }
    if (v->empty()) continue;
    WriteResult wr = co_await w.Write(*v);
    if (!wr.err) co_return fail(wr.err.error());
    if (wr.n != v->size()) co_return fail("short write");
  }
}

}  // namespace

// What both kinds of flow hold: the relay, the local end and the copiers' completion.
template <class Local>
struct FlowEnds {
  using Conn = Local;
  FlowEnds(Channel c, std::shared_ptr<Conn> l) : ch(std::move(c)), conn(std::move(l)) { done.Add(2); }
  Channel ch;
  std::shared_ptr<Conn> conn;
  // The two copiers, which tell here when they end (Done never waits, even after the flow task
  // has gone).
  WaitGroup done;
};

struct VPN::TcpFlow : FlowEnds<netstack::TcpConn> {
  TcpFlow(Channel c, std::shared_ptr<netstack::TcpConn> l) : FlowEnds(std::move(c), std::move(l)), stream(ch) {}
  Stream stream;
  // Ends a relay that did not finish: the application gets RST, the exit a channel closed without
  // an end record. Harmless when repeated.
  void cut() {
    conn->Abort();
    (void)ch.Close();
  }
};

struct VPN::UdpFlow : FlowEnds<netstack::UdpConn> {
  using FlowEnds::FlowEnds;
  // A datagram flow has no clean or broken end to tell apart.
  void cut() {
    conn->Close();
    (void)ch.Close();
  }
};

namespace {
// A refused flow or one whose relay failed to open: a TCP connection is reset (no data came, so
// no clean end), an association closed.
void refuse(netstack::TcpConn& c) { c.Abort(); }
void refuse(netstack::UdpConn& c) { c.Close(); }
}  // namespace

bool VPN::admit(const netstack::Endpoint& destination) {
  if (!publicTarget(destination)) {
    Filtered.fetch_add(1);
    return false;
  }
  return begin();
}

void VPN::HandleTCP(std::shared_ptr<netstack::TcpConn> conn) {
  if (!admit(conn->Destination())) {
    refuse(*conn);
    return;
  }
  asio::co_spawn(ex_, runFlow<TcpFlow>(Network::TCP, std::move(conn)), asio::detached);
}

void VPN::HandleUDP(std::shared_ptr<netstack::UdpConn> conn) {
  if (!admit(conn->Destination())) {
    conn->Close();
    return;
  }
  asio::co_spawn(ex_, runFlow<UdpFlow>(Network::UDP, std::move(conn)), asio::detached);
}

template <class Flow>
asio::awaitable<void> VPN::runFlow(Network network, std::shared_ptr<typename Flow::Conn> conn) {
  auto self = shared_from_this();
  auto [fctx, fcancel] = WithCancel(ctx_);
  const netstack::Endpoint destination = conn->Destination();
  auto opened = co_await hooks_.relay(fctx, std::string(Text(network)), target(destination));
  const bool relayed = opened.has_value();
  if (!relayed) {
    failed(network, destination, opened.error());
  } else {
    auto flow = std::make_shared<Flow>(std::move(*opened), conn);
    // Cut-on-cancel: the flow context (the engine's, when it stops) may end on any thread; the
    // two ends are cut on ours. Data still on its way is lost, so a TCP connection is reset.
    Registration cutOnCancel = fctx->onCancel([flow, ex = ex_] {
      asio::post(ex, [flow] {
        flow->cut();
        flow->done.Wake();
      });
    });
    co_await carry(flow, fctx);
    cutOnCancel.release();
    (void)flow->ch.Close();
  }
  fcancel();
  // After a relay this lets the queued data and FIN go out (a relay that did not finish was cut
  // already); a relay that never opened refuses the connection.
  if (relayed) conn->Close();
  else refuse(*conn);
  releaseSlot();
  flowDone();
}

asio::awaitable<void> VPN::carry(std::shared_ptr<TcpFlow> flow, Ctx fctx) {
  auto self = shared_from_this();
  // Upstream: the application's bytes into the stream, then the end record.
  asio::co_spawn(
      ex_,
      [self, flow]() -> asio::awaitable<void> {
        StreamWriter sw{flow->stream};
        countWriter<StreamWriter> w(sw, self->TX);
        auto read = [&](std::span<std::uint8_t> b) -> asio::awaitable<Result<std::size_t>> {
          auto n = co_await flow->conn->Read(b);
          if (!n || *n == b.size()) co_return n;
          // A part of a buffer: give the link one turn to hand over what is already on its way,
          // then take that too, so a busy upload goes out in fewer, larger records.
          co_await asio::post(self->ex_, asio::use_awaitable);
          std::size_t more = std::min(flow->conn->Buffered(), b.size() - *n);
          if (more > 0) {
            auto m = co_await flow->conn->Read(b.subspan(*n, more));
            if (m) *n += *m;
          }
          co_return n;
        };
        auto idle = [&] { return flow->conn->Buffered() == 0; };
        auto wait = [&] { return flow->conn->WaitReadable(); };
        Status st = co_await copyAll(read, idle, wait, w, kUpstreamChunkMax);
        if (st) {
          // An end record that cannot be sent leaves the exit waiting for more: cut instead.
          if (!co_await flow->stream.CloseWrite()) flow->cut();
        } else {
          self->accountError(st.error());
          flow->cut();
        }
        flow->done.Done();
      },
      asio::detached);
  // Downstream: the exit's bytes to the application, then FIN on the end record, RST otherwise.
  asio::co_spawn(
      ex_,
      [self, flow]() -> asio::awaitable<void> {
        ConnWriter cw{*flow->conn};
        countWriter<ConnWriter> w(cw, self->RX);
        Status st = co_await copyStream(flow->stream, w, kCopyBufferMax);
        if (st) {
          (void)flow->conn->CloseWrite();
        } else {
          self->accountError(st.error());
          flow->cut();
        }
        flow->done.Done();
      },
      asio::detached);

  while (!fctx->done() && flow->done.Count() > 1) co_await flow->done.Wait(1);
  // One direction has finished: the other gets a bounded time to drain.
  auto drainUntil = Clock::now() + hooks_.drainTime;
  while (!fctx->done() && flow->done.Count() > 0 && Clock::now() < drainUntil) {
    co_await flow->done.Wait(0, drainUntil);
  }
  // A direction still running (the drain time passed, or the flow context ended before its cut
  // ran) did not finish: reset rather than let the teardown's close send FIN.
  if (flow->done.Count() > 0) flow->cut();
}

asio::awaitable<void> VPN::carry(std::shared_ptr<UdpFlow> flow, Ctx fctx) {
  auto self = shared_from_this();
  const auto idle = UDPIdleTimeout(flow->conn->Destination().port);

  // Upstream: one datagram per channel message; the association ends when the application has
  // been silent for the idle time.
  asio::co_spawn(
      ex_,
      [self, flow, idle]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(netstack::UdpConn::kMaxDatagram);
        for (;;) {
          flow->conn->SetReadDeadline(Clock::now() + idle);
          auto n = co_await flow->conn->Read(buf);
          if (!n) break;
          auto st = co_await flow->ch.Write(std::span<const std::uint8_t>(buf.data(), *n));
          if (!st) {
            self->accountError(st.error());
            break;
          }
          self->TX.fetch_add(*n);
        }
        flow->done.Done();
      },
      asio::detached);
  // Downstream: every channel message as one datagram to the application.
  asio::co_spawn(
      ex_,
      [self, flow]() -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await flow->ch.Read();
          if (!m) {
            self->accountError(m.error());
            break;
          }
          if (!flow->conn->Write(*m)) break;
          self->RX.fetch_add(m->size());
        }
        flow->done.Done();
      },
      asio::detached);

  while (!fctx->done() && flow->done.Count() > 1) co_await flow->done.Wait(1);
}

}  // namespace t31
