#include "netstack/tcp_conn.hpp"

#include <algorithm>
#include <cstring>

#include "netstack/checksum.hpp"
#include "netstack/packet.hpp"

namespace t31::netstack {

namespace {
// In-order data is acknowledged at the end of each batch of packets read from the link (the stack
// flushes queued ACKs there), and within a batch after this many segments. Sixteen segments
// (about 23 KB) is a stretch ACK as receivers that coalesce packets send them; an ACK per two
// segments made the sender's kernel do most of its work, per ACK, in our write to the link.
constexpr int kAckEverySegments = 16;
constexpr std::size_t kMaxOutOfOrderRanges = 16;
constexpr Clock::time_point kNever = Clock::time_point::max();
// How soon a writer held back by the stack's buffer budget looks again.
constexpr Clock::duration kBudgetRetry = std::chrono::milliseconds(50);

Error resetError() { return Error("connection reset by peer"); }
// The application stopped answering: retransmissions or the closing linger ran out (ETIMEDOUT,
// not a deadline of the handler's, which is ErrTimeout).
Error timedOutError() { return Error("connection timed out"); }

}  // namespace

TcpConn::TcpConn(TcpHost& host, const FlowKey& key)
    : host_(&host),
      config_(host.Config()),
      out_(host.SegmentBuffer()),
      key_(key),
      snd_(config_.sendBuffer, host.Budget()),
      rcv_(config_.receiveBuffer, host.Budget()),
      ooo_(kMaxOutOfOrderRanges),
      rtt_(config_.rto),
      timer_(host.Executor()) {}

std::shared_ptr<TcpConn> TcpConn::Make(TcpHost& host, const FlowKey& key) {
  return std::shared_ptr<TcpConn>(new TcpConn(host, key));
}

TcpConn::~TcpConn() = default;

// States in which data or our FIN may still have to be sent or sent again. In FinWait2 and
// TimeWait the peer has acknowledged everything.
bool TcpConn::sending() const {
  switch (state_) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      return true;
    default:
      return false;
  }
}

void TcpConn::Start(const TcpSegment& syn, const TcpOptions& opts, std::uint32_t iss) {
  const std::size_t ipHdr = key_.src.addr.v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
  const std::uint32_t linkMss = static_cast<std::uint32_t>(host_->Mtu() - ipHdr - kTcpHeaderLen);
  irs_ = syn.seq;
  rcvNxt_ = syn.seq + 1;
  lastAckSent_ = rcvNxt_;
  iss_ = iss;
  sndUna_ = iss;
  sndNxt_ = iss;
  sndMax_ = iss;
  rcvMss_ = linkMss;
  std::uint32_t peerMss = opts.mss ? opts.mss : (key_.src.addr.v6 ? 1220 : 536);
  mss_ = std::clamp<std::uint32_t>(peerMss, 64, linkMss);
  if (opts.wscale >= 0) {
    sndWscale_ = opts.wscale;
    while (rcvWscale_ < 14 && (rcv_.limit() >> rcvWscale_) > 65535) ++rcvWscale_;
  }
  sackOk_ = opts.sackPermitted;
  sndWnd_ = syn.window;  // never scaled in a SYN
  sndWl1_ = syn.seq;
  sndWl2_ = iss;
  cc_.Start(mss_);
  sendSegment(iss_, kSYN | kACK, 0, 0);
  sndNxt_ = iss_ + 1;
  sndMax_ = sndNxt_;
  rtoAt_ = Clock::now() + rtt_.Rto();
  arm();
}

// --- the handler's side -------------------------------------------------------------------

boost::asio::awaitable<Result<std::size_t>> TcpConn::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (buf.empty()) co_return 0;
    if (rcv_.size() > 0 && (!err_ || keptReceived_)) {
      std::size_t n = rcv_.Peek(0, buf);
      rcv_.Consume(n);
      if (rcv_.size() == 0) idleSoon();
      afterRead();
      co_return n;
    }
    if (err_ && !keptReceived_) co_return fail(*err_);
    if (finRcvd_) co_return fail(ErrEOF());
    if (userClosed_) co_return fail(ErrClosed());
    if (Clock::now() >= readDeadline_) co_return fail(ErrTimeout());
    co_await readSignal_.Wait(readDeadline_);
  }
}

boost::asio::awaitable<void> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  // Stops on the same conditions that let Read return without sleeping, and leaves it to Read to
  // tell which one it was.
  while (rcv_.size() == 0 && !err_ && !finRcvd_ && !userClosed_ && Clock::now() < readDeadline_) {
    co_await readSignal_.Wait(readDeadline_);
  }
}

boost::asio::awaitable<Result<std::size_t>> TcpConn::Write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < data.size()) {
    Error e("");
    if (err_) e = *err_;
    else if (writeClosed_ || userClosed_ || !host_) e = ErrClosed();
    else if (Clock::now() >= writeDeadline_) e = ErrTimeout();
    else {
      std::size_t n = snd_.Append(data.subspan(done));
      if (n > 0) {
        done += n;
        output();
        continue;
      }
      // A full buffer frees up as the application acknowledges. One with room that could not
      // grow waits for the stack's budget, which other connections free without a signal here:
      // it looks again shortly.
      Clock::time_point until = writeDeadline_;
      if (snd_.free() > 0) until = std::min(until, Clock::now() + kBudgetRetry);
      co_await writeSignal_.Wait(until);
      continue;
    }
    if (done > 0) co_return done;
    co_return fail(e);
  }
  co_return done;
}

Status TcpConn::CloseWrite() {
  if (err_) return fail(*err_);
  if (writeClosed_) return {};
  if (!host_) return fail(ErrClosed());
  writeClosed_ = true;
  finQueued_ = true;
  if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
  else if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
  output();
  writeSignal_.Notify();
  return {};
}

void TcpConn::Close() {
  if (userClosed_) return;
  auto self = shared_from_this();
  userClosed_ = true;
  readSignal_.Notify();
  writeSignal_.Notify();
  if (!host_ || state_ == TcpState::Closed) return;
  // Data the handler never read, or data still arriving, means the application must learn that
  // it was not delivered.
  if (rcv_.size() > 0 || !ooo_.empty()) {
    terminate(ErrClosed(), true);
    return;
  }
  if (!writeClosed_) (void)CloseWrite();
  closeAt_ = std::min(closeAt_, Clock::now() + config_.closeLinger);
  arm();
}

void TcpConn::Abort() {
  if (!host_) return;
  terminate(Error("connection aborted"), true);
}

void TcpConn::SetReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  // A sleeping Read is waiting on the old deadline; waking it makes it wait again with the new
  // one.
  readSignal_.Notify();
}

void TcpConn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  writeSignal_.Notify();
}

void TcpConn::afterRead() {
  if (!host_ || finRcvd_ || state_ == TcpState::SynReceived) return;
  // Tell the application about the room the handler made, once it is worth a segment
  // (receiver-side silly window avoidance, RFC 9293 3.8.6.2.2).
  std::uint32_t window = static_cast<std::uint32_t>(rcv_.reachable() - rcv_.size());
  std::uint32_t edge = rcvNxt_ + window;
  std::uint32_t growth = edge - rcvAdvEdge_;
  if (SeqGT(edge, rcvAdvEdge_) && growth >= std::min<std::uint32_t>(static_cast<std::uint32_t>(rcv_.limit() / 2), 4 * rcvMss_)) {
    sendAck();
  }
}

// --- input --------------------------------------------------------------------------------

bool TcpConn::acceptable(const TcpSegment& seg) const {
  // The window runs to the furthest edge shown to the peer, not to the room available now, so data
  // the peer was allowed to send is never refused.
  std::uint32_t wnd = rcvAdvEdge_ - rcvNxt_;
  std::uint32_t len = seg.seqLen();
  if (len == 0) {
    if (wnd == 0) return seg.seq == rcvNxt_;
    return SeqLE(rcvNxt_, seg.seq) && SeqLT(seg.seq, rcvNxt_ + wnd);
  }
  if (wnd == 0) return false;
  // The last byte is tested too, so a resent segment that begins with old data still counts: with
  // rcvNxt_ at 1000, bytes 900 to 1099 pass.
  std::uint32_t last = seg.seq + len - 1;
  return (SeqLE(rcvNxt_, seg.seq) && SeqLT(seg.seq, rcvNxt_ + wnd)) ||
         (SeqLE(rcvNxt_, last) && SeqLT(last, rcvNxt_ + wnd));
}

void TcpConn::Input(const TcpSegment& seg) {
  auto self = shared_from_this();
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynReceived) {
    inputSynReceived(seg);
    return;
  }
  if (!acceptable(seg)) {
    if (seg.flags & kRST) return;
    // A probe into a closed window still carries a valid acknowledgement.
    if ((seg.flags & kACK) && seg.seq == rcvNxt_ && !processAck(seg)) return;
    sendAck();
    return;
  }
  if (seg.flags & kRST) {
    // TIME-WAIT ignores resets (RFC 1337), such as a closed peer's answer to a late duplicate of
    // our last ACK: ended early, it would no longer keep old duplicates away from the pair's next
    // connection. Its timer or a new SYN ends it.
    if (state_ == TcpState::TimeWait) return;
    if (seg.seq != rcvNxt_) {
      sendAck();  // challenge ACK (RFC 5961 3.2)
      return;
    }
    // After the application's FIN every byte it sent is here and acknowledged, and its stream is
    // complete: the handler still reads it all, then EOF; only writes fail with the reset. Before
    // that FIN the stream is cut short: what is unread goes, and the read reports the reset.
    terminate(resetError(), false, finRcvd_);
    return;
  }
  if (seg.flags & kSYN) {
    sendAck();  // challenge ACK (RFC 5961 4.2)
    return;
  }
  if (!(seg.flags & kACK)) return;
  if (!processAck(seg)) return;
  if (state_ == TcpState::Closed) return;
  processData(seg);
  if (state_ == TcpState::Closed) return;
  output();
}

void TcpConn::inputSynReceived(const TcpSegment& seg) {
  if (seg.flags & kRST) {
    if (SeqGE(seg.seq, rcvNxt_) && SeqLT(seg.seq, rcvAdvEdge_ + 1)) terminate(std::nullopt, false);
    return;
  }
  if (seg.flags & kSYN) {
    if (seg.seq == irs_) sendSegment(iss_, kSYN | kACK, 0, 0);  // our SYN-ACK was lost
    return;
  }
  if (!(seg.flags & kACK)) return;
  if (seg.ack != iss_ + 1) {
    host_->SendReset(key_, seg);
    return;
  }
  if (!acceptable(seg)) {
    sendAck();
    return;
  }
  sndUna_ = seg.ack;
  sndWnd_ = static_cast<std::uint32_t>(seg.window) << sndWscale_;
  sndWl1_ = seg.seq;
  sndWl2_ = seg.ack;
  rtoAt_ = kNever;
  rtt_.ResetBackoff();
  state_ = TcpState::Established;
  host_->Established(shared_from_this());
  if (state_ == TcpState::Closed || !host_) return;
  processData(seg);
  if (state_ == TcpState::Closed) return;
  output();
}

bool TcpConn::processAck(const TcpSegment& seg) {
  if (SeqGT(seg.ack, sndMax_)) {
    sendAck();
    return false;
  }
  const Clock::time_point now = Clock::now();
  std::uint32_t newWnd = static_cast<std::uint32_t>(seg.window) << sndWscale_;
  bool windowChanged = newWnd != sndWnd_;
  if (SeqLT(sndWl1_, seg.seq) || (sndWl1_ == seg.seq && SeqLE(sndWl2_, seg.ack))) {
    bool opened = sndWnd_ == 0 && newWnd > 0;
    sndWnd_ = newWnd;
    sndWl1_ = seg.seq;
    sndWl2_ = seg.ack;
    if (opened) {
      persistAt_ = kNever;
      persistBackoff_ = 0;
    }
  }
  if (SeqGT(seg.ack, sndUna_)) {
    std::uint32_t acked = seg.ack - sndUna_;
    std::size_t dataAcked = std::min<std::size_t>(acked, snd_.size());
    if (acked > dataAcked) finAcked_ = true;
    snd_.Consume(dataAcked);
    if (snd_.size() == 0) idleSoon();
    sndUna_ = seg.ack;
    if (SeqLT(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
    rtt_.Acked(seg.ack, now);
    // A partial acknowledgement in recovery: the next hole is lost too (RFC 6582).
    if (cc_.Acked(seg.ack, acked)) retransmitFirst();
    rtoAt_ = sndUna_ == sndMax_ ? kNever : now + rtt_.Rto();
    writeSignal_.Notify();
    if (finAcked_) {
      switch (state_) {
        case TcpState::FinWait1:
          state_ = TcpState::FinWait2;
          break;
        case TcpState::Closing:
          timeWait(now);
          break;
        case TcpState::LastAck:
          terminate(std::nullopt, false);
          return false;
        default:
          break;
      }
    }
  } else if (seg.ack == sndUna_ && seg.payload.empty() && !(seg.flags & kFIN) && !windowChanged &&
             sndMax_ != sndUna_) {
    if (cc_.DuplicateAck(flight(), sndMax_)) retransmitFirst();  // fast retransmit
  }
  arm();
  return true;
}

void TcpConn::processData(const TcpSegment& seg) {
  if (state_ != TcpState::Established && state_ != TcpState::FinWait1 && state_ != TcpState::FinWait2) return;
  std::uint32_t seq = seg.seq;
  auto data = seg.payload;
  bool fin = (seg.flags & kFIN) != 0;
  std::uint32_t finAt = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
  if (SeqLT(seq, rcvNxt_)) {
    std::uint32_t skip = rcvNxt_ - seq;
    data = skip >= data.size() ? data.last(0) : data.subspan(skip);
    seq = rcvNxt_;
  }
  if (!data.empty() && userClosed_) {
    // Nobody will read this; tell the application, as a closed socket would.
    terminate(ErrClosed(), true);
    return;
  }
  std::uint32_t room = rcvAdvEdge_ - seq;
  if (SeqGE(seq, rcvAdvEdge_)) room = 0;
  if (data.size() > room) {
    data = data.first(room);
    fin = false;  // the FIN lies beyond what we take
  }
  if (!data.empty()) {
    if (seq == rcvNxt_ && !rcv_.WriteAt(rcv_.size(), data)) {
      // No room within the stack's buffer budget (the window promised before it ran out): not
      // taken; the sender tries again and meanwhile hears the window as it is.
      sendAck();
      return;
    }
    if (seq == rcvNxt_) {
      bool filledHole = !ooo_.empty();
      rcv_.Extend(data.size());
      rcvNxt_ += static_cast<std::uint32_t>(data.size());
      if (filledHole) {
        std::uint32_t more = ooo_.Advance(rcvNxt_);
        rcv_.Extend(more);
        rcvNxt_ += more;
      }
      readSignal_.Notify();
      if (filledHole) {
        sendAck();
      } else if (++segsSinceAck_ >= kAckEverySegments) {
        sendAck();
      } else {
        scheduleAck();
      }
    } else {
      // Out of order: keep it at its place in the receive buffer and say what we have.
      std::size_t offset = rcv_.size() + (seq - rcvNxt_);
      std::uint32_t end = seq + static_cast<std::uint32_t>(data.size());
      bool fits = offset + data.size() <= rcv_.reachable();
      if (fits && ooo_.CanAdd(seq, end)) {
        rcv_.WriteAt(offset, data);
        ooo_.Add(seq, end);
      }
      sendAck();
    }
  }
  if (fin) {
    if (finAt == rcvNxt_) processFin();
    else if (SeqGT(finAt, rcvNxt_)) oooFin_ = finAt;
  } else if (oooFin_ && *oooFin_ == rcvNxt_) {
    processFin();
  }
}

void TcpConn::processFin() {
  if (finRcvd_) return;
  oooFin_.reset();
  finRcvd_ = true;
  rcvNxt_ += 1;
  readSignal_.Notify();
  switch (state_) {
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (finAcked_) {
        timeWait(Clock::now());
      } else {
        state_ = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      timeWait(Clock::now());
      break;
    default:
      break;
  }
  sendAck();
  arm();
}

// --- output -------------------------------------------------------------------------------

std::uint32_t TcpConn::advertisedWindow() {
  // What the buffer can still take within the stack's budget.
  std::uint32_t window = static_cast<std::uint32_t>(rcv_.reachable() - rcv_.size());
  std::uint32_t field = std::min<std::uint32_t>(window >> rcvWscale_, 65535);
  std::uint32_t edge = rcvNxt_ + (field << rcvWscale_);
  if (state_ == TcpState::SynReceived) {
    rcvAdvEdge_ = edge;
    return field;
  }
  // The right edge never moves back (RFC 9293 3.8.6.2.1), but rounding the window down to whole
  // units may move it back a little: then it is rounded up, as far as the buffer has room. The
  // edge kept is the one the peer sees, so all it sends inside that edge is taken; rounded up
  // past it, the tail of a full window would be dropped and the peer would have to recover.
  if (SeqLT(edge, rcvAdvEdge_)) {
    std::uint32_t up = std::min<std::uint32_t>((rcvAdvEdge_ - rcvNxt_ + (1u << rcvWscale_) - 1) >> rcvWscale_, 65535);
    if ((static_cast<std::uint64_t>(up) << rcvWscale_) <= window) {
      field = up;
      edge = rcvNxt_ + (up << rcvWscale_);
    }
  }
  // Data up to the furthest edge ever shown stays acceptable (it always fits the buffer).
  if (SeqGT(edge, rcvAdvEdge_)) rcvAdvEdge_ = edge;
  return field;
}

void TcpConn::sendSegment(std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t len) {
  if (!host_) return;
  std::uint8_t* p = out_;
  std::size_t optLen = 0;
  bool syn = flags & kSYN;
  if (syn) {
    TcpOptions o;
    o.mss = static_cast<std::uint16_t>(rcvMss_);
    if (rcvWscale_ > 0 || sndWscale_ > 0) o.wscale = rcvWscale_;
    o.sackPermitted = sackOk_;
    optLen = WriteTcpOptions(p + kTcpHeaderLen, o);
  } else if (sackOk_ && !ooo_.empty() && len == 0) {
    optLen = WriteTcpSack(p + kTcpHeaderLen, ooo_.Blocks());
  }
  std::size_t hdr = kTcpHeaderLen + optLen;
  std::uint32_t window;
  if (syn) {
    window = std::min<std::uint32_t>(static_cast<std::uint32_t>(rcv_.reachable()), 65535);  // never scaled
    rcvAdvEdge_ = rcvNxt_ + window;
  } else {
    window = advertisedWindow();
  }
  TcpSegment h;
  h.srcPort = key_.dst.port;
  h.dstPort = key_.src.port;
  h.seq = seq;
  h.ack = (flags & kACK) ? rcvNxt_ : 0;
  h.flags = flags;
  h.window = static_cast<std::uint16_t>(window);
  WriteTcpHeader(p, h, optLen);
  if (len > 0) snd_.Peek(offset, {p + hdr, len});
  Checksum c;
  c.AddPseudo(key_.dst.addr, key_.src.addr, kProtoTCP, static_cast<std::uint32_t>(hdr + len));
  if (flags & kACK) {
    lastAckSent_ = rcvNxt_;
    segsSinceAck_ = 0;
  }
  if (len > mss_) {
    // Several segments' worth for the link to cut: each piece's checksum is completed there,
    // from the pseudo-header sum.
    Store16(p + 16, static_cast<std::uint16_t>(~c.Finish()));
    host_->SendSegments(key_.dst.addr, key_.src.addr, hdr + len, hdr, mss_);
    return;
  }
  c.Add({p, hdr + len});
  Store16(p + 16, c.Finish());
  host_->SendSegment(key_.dst.addr, key_.src.addr, hdr + len);
}

void TcpConn::sendAck() { sendSegment(sndNxt_, kACK, 0, 0); }

void TcpConn::scheduleAck() {
  if (ackQueued_ || !host_) return;
  ackQueued_ = true;
  host_->AckPending(shared_from_this());
}

void TcpConn::FlushAck() {
  ackQueued_ = false;
  if (host_ && state_ != TcpState::Closed && lastAckSent_ != rcvNxt_) sendAck();
}

void TcpConn::retransmitFirst() {
  std::size_t len = std::min<std::size_t>(snd_.size(), mss_);
  std::uint8_t flags = kACK;
  if (len == snd_.size() && finQueued_ && SeqGT(sndMax_, finSeq())) flags |= kFIN;
  if (len == 0 && !(flags & kFIN)) return;
  host_->Retransmitted();
  rtt_.Retransmitted();  // Karn: no samples from retransmitted data
  sendSegment(sndUna_, flags | (len ? kPSH : 0), 0, len);
}

void TcpConn::output() {
  if (!host_ || !sending()) return;
  const Clock::time_point now = Clock::now();
  const std::size_t limit = host_->SendLimit(key_.src.addr.v6, kTcpHeaderLen, mss_);
  for (;;) {
    std::uint32_t inflight = sndNxt_ - sndUna_;
    std::size_t offset = std::min<std::size_t>(inflight, snd_.size());
    std::size_t unsent = snd_.size() - offset;
    std::uint32_t wnd = std::min(sndWnd_, cc_.Window());
    if (unsent > 0) {
      if (inflight >= wnd) break;
      std::size_t len = std::min<std::size_t>({unsent, limit, wnd - inflight});
      // Sender-side silly window avoidance: a short segment only when it is all there is, or
      // when nothing is waiting for acknowledgement.
      if (len < mss_ && len < unsent && inflight > 0) break;
      // A packet the link cuts holds only full segments, unless it carries the last bytes.
      if (len > mss_ && len < unsent) len -= len % mss_;
      bool fin = finQueued_ && len == unsent;
      std::uint8_t flags = kACK | (len == unsent ? kPSH : 0) | (fin ? kFIN : 0);
      if (sndNxt_ == sndMax_) rtt_.Sent(sndNxt_, now);  // new data, not a retransmission
      sendSegment(sndNxt_, flags, offset, len);
      sndNxt_ += static_cast<std::uint32_t>(len) + (fin ? 1 : 0);
      if (SeqGT(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
      continue;
    }
    if (finQueued_ && !finAcked_ && sndNxt_ == finSeq()) {
      sendSegment(sndNxt_, kACK | kFIN, 0, 0);
      sndNxt_ += 1;
      if (SeqGT(sndNxt_, sndMax_)) sndMax_ = sndNxt_;
    }
    break;
  }
  if (sndMax_ != sndUna_ && rtoAt_ == kNever) rtoAt_ = now + rtt_.Rto();
  if (sndWnd_ == 0 && unsent() > 0 && sndMax_ == sndUna_ && persistAt_ == kNever) {
    persistAt_ = now + rtt_.Rto();
  }
  arm();
}

// --- timers -------------------------------------------------------------------------------

void TcpConn::arm() { arm(std::min({rtoAt_, persistAt_, closeAt_, idleAt_})); }

void TcpConn::idleSoon() {
  if (idleAt_ != kNever || !host_) return;
  idleAt_ = Clock::now() + config_.idleRelease;
  arm();
}

void TcpConn::arm(Clock::time_point t) {
  if (t == kNever || !host_) return;
  if (timerPending_ && armedAt_ <= t) return;
  armedAt_ = t;
  timerPending_ = true;
  std::uint64_t gen = ++timerGen_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) {
    if (gen != self->timerGen_) return;
    self->timerPending_ = false;
    self->onTimer();
  });
}

void TcpConn::onTimer() {
  if (!host_ || state_ == TcpState::Closed) return;
  auto self = shared_from_this();
  const auto now = Clock::now();
  const TcpConfig& o = config_;
  if (closeAt_ <= now) {
    if (state_ == TcpState::TimeWait) terminate(std::nullopt, false);
    else terminate(timedOutError(), true);
    return;
  }
  if (rtoAt_ <= now) {
    rtoAt_ = kNever;
    if (state_ == TcpState::SynReceived) {
      if (rtt_.Backoffs() >= o.maxSynAckRetransmits) {
        terminate(std::nullopt, false);
        return;
      }
      rtt_.Expired();
      host_->Retransmitted();
      sendSegment(iss_, kSYN | kACK, 0, 0);
      rtoAt_ = now + rtt_.Rto();
    } else if (sndMax_ != sndUna_) {
      if (rtt_.Backoffs() >= o.maxRetransmits) {
        terminate(timedOutError(), true);
        return;
      }
      rtt_.Expired();
      cc_.TimedOut(flight());
      sndNxt_ = sndUna_;  // go back and resend from the first unacknowledged byte
      host_->Retransmitted();
      output();
      rtoAt_ = now + rtt_.Rto();
    }
  }
  if (idleAt_ <= now) {
    // Buffers that emptied a while ago go back; a busy connection soon grows them again.
    idleAt_ = kNever;
    if (rcv_.size() == 0 && ooo_.empty()) rcv_.Release();
    snd_.Release();
  }
  if (persistAt_ <= now) {
    persistAt_ = kNever;
    if (sending() && sndWnd_ == 0 && unsent() > 0 && sndMax_ == sndUna_) {
      // A zero-window probe: an old sequence number draws an ACK with the current window.
      sendSegment(sndUna_ - 1, kACK, 0, 0);
      ++persistBackoff_;
      persistAt_ = now + BackedOff(rtt_.Rto(), persistBackoff_, o.maxPersistInterval);
    } else {
      persistBackoff_ = 0;
    }
  }
  arm();
}

void TcpConn::terminate(std::optional<Error> err, bool sendRst, bool keepReceived) {
  auto self = shared_from_this();
  if (state_ == TcpState::Closed) return;
  const bool halfOpen = state_ == TcpState::SynReceived;
  if (sendRst && host_ && !halfOpen) {
    sendSegment(sndNxt_, kRST | kACK, 0, 0);
    host_->ResetSent();
  }
  if (err && !err_) {
    err_ = std::move(err);
    keptReceived_ = keepReceived;
  }
  state_ = TcpState::Closed;
  ++timerGen_;
  timer_.cancel();
  timerPending_ = false;
  ooo_.Clear();
  if (err_ && !keptReceived_) rcv_.Consume(rcv_.size());
  snd_.Consume(snd_.size());
  snd_.Release();
  readSignal_.Notify();
  writeSignal_.Notify();
  if (host_) {
    TcpHost* h = host_;
    host_ = nullptr;
    h->Closed(*this, halfOpen);
  }
}

bool TcpConn::YieldsTo(const TcpSegment& seg) {
  if (state_ != TcpState::TimeWait || !(seg.flags & kSYN) || (seg.flags & kACK) || !SeqGT(seg.seq, rcvNxt_)) {
    return false;
  }
  terminate(std::nullopt, false);
  return true;
}

void TcpConn::Drop(const Error& why) { terminate(why, true); }

void TcpConn::timeWait(Clock::time_point now) {
  state_ = TcpState::TimeWait;
  closeAt_ = now + config_.timeWait;
}

}  // namespace t31::netstack
