#include "netstack/stack.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/checksum.hpp"

namespace t31::netstack {

namespace asio = boost::asio;

namespace {
// Packets read from the link before pending acknowledgements go out and other tasks get a turn.
constexpr int kReadBatch = 64;

TcpConfig tcpConfig(const StackOptions& o) {
  TcpConfig c;
  c.receiveBuffer = o.tcpReceiveBuffer;
  c.sendBuffer = o.tcpSendBuffer;
  c.rto = {o.initialRto, o.minRto, o.maxRto};
  c.maxRetransmits = o.maxRetransmits;
  c.maxSynAckRetransmits = o.maxSynAckRetransmits;
  c.maxPersistInterval = o.maxPersistInterval;
  c.timeWait = o.timeWait;
  c.closeLinger = o.closeLinger;
  c.idleRelease = o.idleRelease;
  return c;
}
}  // namespace

Stack::Stack(asio::any_io_executor ex, std::shared_ptr<Link> link, FlowHandler& handler, StackOptions options)
    : ex_(std::move(ex)),
      link_(std::move(link)),
      handler_(handler),
      options_(options),
      tcpConfig_(tcpConfig(options)),
      tcpBudget_(std::make_shared<BufferBudget>(options.tcpBufferBudget)),
      mtu_(link_->Mtu()),
      segLimit_(std::min<std::size_t>(link_->SegmentationLimit(), 65535)),
      houseTimer_(ex_),
      reassembler_(options.reassembly),
      in_(kMaxPacket),
      out_(kMaxPacket),
      frag_(kMaxPacket),
      rng_(std::random_device{}()) {
  ackQueue_.reserve(256);
}

Stack::~Stack() = default;

Result<std::shared_ptr<Stack>> Stack::New(asio::any_io_executor ex, std::shared_ptr<Link> link, FlowHandler& handler,
                                          StackOptions options) {
  if (!link) return fail("netstack: no link");
  std::size_t mtu = link->Mtu();
  if (mtu < 1280 || mtu > 65535) return fail("netstack: link MTU " + std::to_string(mtu) + " out of range 1280..65535");
  if (options.tcpReceiveBuffer < 4096 || options.tcpSendBuffer < 4096 || options.tcpReceiveBuffer > (1u << 30) ||
      options.tcpBufferBudget < 2 * 4096) {
    return fail("netstack: TCP buffer sizes out of range");
  }
  auto s = std::shared_ptr<Stack>(new Stack(ex, std::move(link), handler, options));
  s->tasks_ = 2;
  asio::co_spawn(s->ex_, s->readLoop(), asio::detached);
  asio::co_spawn(s->ex_, s->housekeeping(), asio::detached);
  return s;
}

void Stack::taskDone() {
  --tasks_;
  tasksSignal_.Notify();
}

asio::awaitable<void> Stack::readLoop() {
  // Holds the stack for as long as the coroutine runs, even if the owner drops its pointer.
  auto self = shared_from_this();
  while (!closing_) {
    int n = 0;
    bool failed = false;
    for (; n < kReadBatch && !closing_; ++n) {
      auto r = link_->TryRead(in_);
      if (!r) {
        failed = true;
        break;
      }
      if (*r == 0) break;
      Input({in_.data(), *r});
    }
    // Runs on each way out of the batch, a failed read included, so acknowledgements for packets
    // already taken are not held back.
    FlushAcks();
    if (failed || closing_) break;
    // A full batch means the link may hold more, so the loop yields once and reads again without
    // waiting for readability.
    if (n == kReadBatch) {
      co_await asio::post(ex_, asio::use_awaitable);  // let the handlers run between batches
      continue;
    }
    auto st = co_await link_->WaitReadable();
    // A cancelled wait is how Close wakes this loop; it goes round to test closing_. Another error
    // ends the reading for good.
    if (!st && !st.error().is(ErrCanceled())) break;
  }
  taskDone();
}

asio::awaitable<void> Stack::housekeeping() {
  auto self = shared_from_this();
  while (!closing_) {
    houseTimer_.expires_after(std::chrono::seconds(1));
    co_await houseTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closing_) break;
    // Incomplete datagrams have no event of their own when they grow old, so this tick is what
    // frees them.
    n_.reassemblyDropped += reassembler_.Expire(Clock::now());
  }
  taskDone();
}

// A second call skips the teardown but still waits for the tasks. The signal may fire once per
// task, hence the loop on the count.
asio::awaitable<void> Stack::Close() {
  auto self = shared_from_this();
  if (!closing_) {
    closing_ = true;
    link_->CancelWait();
    houseTimer_.cancel();
    dropConnections(Error("network stack closed"));
  }
  while (tasks_ > 0) co_await tasksSignal_.Wait(Clock::time_point::max());
}

void Stack::dropConnections(const Error& why) {
  auto tcp = std::move(tcp_);
  tcp_.clear();
  for (auto& [key, conn] : tcp) conn->Drop(why);
  auto udp = std::move(udp_);
  udp_.clear();
  for (auto& [key, conn] : udp) conn->Drop(why);
  ackQueue_.clear();
}

// Restarting the identification counter and reseeding the generator makes both number sequences
// repeat for the same seed and packets.
void Stack::Reset(std::uint32_t issSeed) {
  dropConnections(Error("network stack reset"));
  halfOpen_ = 0;
  reassembler_ = Reassembler(options_.reassembly);
  ipId_ = 0;
  rng_.seed(issSeed);
}

// Each atomic is loaded separately, so the values are whole but need not belong to one instant
// when read from another thread.
StackStats Stack::Stats() const {
  StackStats s;
  s.packetsIn = n_.packetsIn;
  s.packetsOut = n_.packetsOut;
  s.bytesIn = n_.bytesIn;
  s.bytesOut = n_.bytesOut;
  s.malformed = n_.malformed;
  s.badChecksum = n_.badChecksum;
  s.unsupported = n_.unsupported;
  s.fragments = n_.fragments;
  s.reassembled = n_.reassembled;
  s.reassemblyDropped = n_.reassemblyDropped;
  s.tcpAccepted = n_.tcpAccepted;
  s.tcpRefused = n_.tcpRefused;
  s.tcpResetsSent = n_.tcpResetsSent;
  s.tcpRetransmits = n_.tcpRetransmits;
  s.udpAssociations = n_.udpAssociations;
  s.udpDropped = n_.udpDropped;
  s.icmpEchoReplies = n_.icmpEchoReplies;
  s.linkWriteErrors = n_.linkWriteErrors;
  s.offloadWrites = n_.offloadWrites;
  return s;
}

void Stack::Input(std::span<const std::uint8_t> packet) {
  ++n_.packetsIn;
  n_.bytesIn += packet.size();
  if (closing_) return;
  IpPacket ip;
  // The same tally serves the first header parse and the second walk over extension headers after
  // reassembly.
  auto count = [this](Verdict v) {
    switch (v) {
      case Verdict::Malformed: ++n_.malformed; break;
      case Verdict::BadChecksum: ++n_.badChecksum; break;
      case Verdict::Unsupported: ++n_.unsupported; break;
      case Verdict::Ok: break;
    }
  };
  Verdict v = ParseIp(packet, ip);
  if (v != Verdict::Ok) {
    count(v);
    return;
  }
  auto payload = ip.payload;
  std::uint8_t proto = ip.proto;
  if (ip.fragment) {
    ++n_.fragments;
    // Add replaces `payload` and `proto` when the datagram is complete; until then the packet goes
    // no further.
    switch (reassembler_.Add(ip, Clock::now(), payload, proto)) {
      case Reassembler::Outcome::Pending: return;
      case Reassembler::Outcome::Dropped: ++n_.reassemblyDropped; return;
      case Reassembler::Outcome::Complete: ++n_.reassembled; break;
    }
    // Extension headers may sit inside the fragmented part of an IPv6 datagram, where they become
    // readable only now.
    if (ip.src.v6) {
      v = SkipIPv6Extensions(proto, payload);
      if (v != Verdict::Ok) {
        count(v);
        return;
      }
    }
  }
  // An ICMP protocol number under the wrong IP version breaks out of the switch and is counted as
  // unsupported.
  switch (proto) {
    case kProtoTCP: inputTcp(ip, payload); return;
    case kProtoUDP: inputUdp(ip, payload); return;
    case kProtoICMP:
      if (!ip.src.v6) {
        inputIcmp4(ip, payload);
        return;
      }
      break;
    case kProtoICMPv6:
      if (ip.src.v6) {
        inputIcmp6(ip, payload);
        return;
      }
      break;
    default: break;
  }
  ++n_.unsupported;
}

void Stack::FlushAcks() {
  // flushAck may queue nothing new, but keep the loop index-based anyway.
  for (std::size_t i = 0; i < ackQueue_.size(); ++i) {
    auto conn = std::move(ackQueue_[i]);
    conn->FlushAck();
  }
  ackQueue_.clear();
}

std::uint32_t Stack::newIss() { return static_cast<std::uint32_t>(rng_()); }

void Stack::inputTcp(const IpPacket& ip, std::span<const std::uint8_t> bytes) {
  Checksum c;
  c.AddPseudo(ip.src, ip.dst, kProtoTCP, static_cast<std::uint32_t>(bytes.size()));
  c.Add(bytes);
  if (c.Finish() != 0) {
    ++n_.badChecksum;
    return;
  }
  TcpSegment seg;
  if (!ParseTcp(bytes, seg)) {
    ++n_.malformed;
    return;
  }
  FlowKey key{{ip.src, seg.srcPort}, {ip.dst, seg.dstPort}};
  if (auto it = tcp_.find(key); it != tcp_.end()) {
    auto conn = it->second;
    // A new SYN may take over a connection in TIME-WAIT; it then starts a new one below.
    if (!conn->YieldsTo(seg)) {
      conn->Input(seg);
      return;
    }
  }
  if (seg.flags & kRST) return;
  if ((seg.flags & kACK) || !(seg.flags & kSYN)) {
    sendReset(key, seg);  // nothing here for it (RFC 9293 3.10.7.1)
    return;
  }
  TcpOptions opts;
  if (!ParseTcpOptions(seg.options, opts)) {
    ++n_.malformed;
    return;
  }
  if (closing_ || tcp_.size() >= options_.maxTcpConnections || halfOpen_ >= options_.maxHalfOpen) {
    ++n_.tcpRefused;
    sendReset(key, seg);
    return;
  }
  auto conn = TcpConn::Make(tcpSide_, key);
  tcp_.emplace(key, conn);
  ++halfOpen_;
  conn->Start(seg, opts, newIss());
}

void Stack::sendReset(const FlowKey& key, const TcpSegment& seg) {
  if (seg.flags & kRST) return;
  std::uint8_t* p = transportBuffer();
  TcpSegment rst;
  rst.srcPort = key.dst.port;
  rst.dstPort = key.src.port;
  if (seg.flags & kACK) {
    rst.seq = seg.ack;  // RFC 9293 3.10.7.1: <SEQ=SEG.ACK><CTL=RST>
    rst.flags = kRST;
  } else {
    rst.ack = seg.seq + seg.seqLen();  // <SEQ=0><ACK=SEG.SEQ+SEG.LEN><CTL=RST,ACK>
    rst.flags = kRST | kACK;
  }
  WriteTcpHeader(p, rst, 0);
  Checksum c;
  c.AddPseudo(key.dst.addr, key.src.addr, kProtoTCP, kTcpHeaderLen);
  c.Add({p, kTcpHeaderLen});
  Store16(p + 16, c.Finish());
  ++n_.tcpResetsSent;
  sendTransport(key.dst.addr, key.src.addr, kProtoTCP, kTcpHeaderLen, true);
}

void Stack::inputUdp(const IpPacket& ip, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) {
    ++n_.malformed;
    return;
  }
  std::size_t len = Load16(&bytes[4]);
  if (len < 8 || len > bytes.size()) {
    ++n_.malformed;
    return;
  }
  bytes = bytes.first(len);
  std::uint16_t sum = Load16(&bytes[6]);
  if (sum == 0 && ip.src.v6) {
    ++n_.malformed;  // IPv6 requires the checksum (RFC 8200 8.1)
    return;
  }
  if (sum != 0) {
    Checksum c;
    c.AddPseudo(ip.src, ip.dst, kProtoUDP, static_cast<std::uint32_t>(len));
    c.Add(bytes);
    if (c.Finish() != 0) {
      ++n_.badChecksum;
      return;
    }
  }
  std::uint16_t srcPort = Load16(&bytes[0]);
  std::uint16_t dstPort = Load16(&bytes[2]);
  if (srcPort == 0 || dstPort == 0) {
    ++n_.malformed;
    return;
  }
  FlowKey key{{ip.src, srcPort}, {ip.dst, dstPort}};
  auto payload = bytes.subspan(8);
  if (auto it = udp_.find(key); it != udp_.end()) {
    if (!it->second->Deliver(payload)) ++n_.udpDropped;
    return;
  }
  if (closing_ || udp_.size() >= options_.maxUdpAssociations) {
    ++n_.udpDropped;
    return;
  }
  auto conn = UdpConn::Make(udpSide_, key, options_.udpQueueBytes);
  if (!conn->Deliver(payload)) ++n_.udpDropped;
  udp_.emplace(key, conn);
  ++n_.udpAssociations;
  handler_.HandleUDP(std::move(conn));
}

void Stack::inputIcmp4(const IpPacket& ip, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) {
    ++n_.malformed;
    return;
  }
  if (InternetChecksum(bytes) != 0) {
    ++n_.badChecksum;
    return;
  }
  if (bytes[0] != 8 || bytes[1] != 0) {
    ++n_.unsupported;  // only echo requests are answered
    return;
  }
  std::uint8_t* p = transportBuffer();
  // The request is copied whole because the reply must return its identifier, sequence number and
  // data; only the type and checksum change.
  std::memcpy(p, bytes.data(), bytes.size());
  p[0] = 0;  // echo reply
  Store16(p + 2, 0);
  Store16(p + 2, InternetChecksum({p, bytes.size()}));
  ++n_.icmpEchoReplies;
  sendTransport(ip.dst, ip.src, kProtoICMP, bytes.size(), false);
}

void Stack::inputIcmp6(const IpPacket& ip, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) {
    ++n_.malformed;
    return;
  }
  Checksum c;
  c.AddPseudo(ip.src, ip.dst, kProtoICMPv6, static_cast<std::uint32_t>(bytes.size()));
  c.Add(bytes);
  if (c.Finish() != 0) {
    ++n_.badChecksum;
    return;
  }
  // ICMPv6 is taken but not answered: there are no neighbours on a TUN link and echo replies
  // are given for IPv4 only.
  ++n_.unsupported;
}

void Stack::sendTransport(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t len, bool dontFragment) {
  std::uint8_t* transport = transportBuffer();
  // The header is written right before the payload, so nothing is moved: IPv6 fills the headroom
  // and IPv4 uses its last 20 bytes.
  const std::size_t hdr = src.v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
  if (hdr + len <= mtu_) {
    std::uint8_t* p = transport - hdr;
    WriteIpHeader(p, src, dst, proto, len, static_cast<std::uint16_t>(++ipId_), dontFragment);
    writeLink({p, hdr + len});
    return;
  }
  std::uint32_t id = ++ipId_;
  if (!src.v6) {
    // Offsets are stored in units of 8 bytes, so the chunk is rounded down to a multiple of 8.
    // With an MTU of 1500, 3000 bytes leave as 1480, 1480 and 40, at stored offsets 0, 185 and
    // 370.
    const std::size_t chunk = (mtu_ - kIPv4HeaderLen) & ~std::size_t{7};
    for (std::size_t off = 0; off < len; off += chunk) {
      std::size_t n = std::min(chunk, len - off);
      std::uint8_t* p = frag_.data();
      WriteIpHeader(p, src, dst, proto, n, static_cast<std::uint16_t>(id), false);
      // Bit 0x2000 says that more fragments follow. Changing this field invalidates the header
      // checksum already written, so it is computed again below.
      std::uint16_t flags = static_cast<std::uint16_t>(off / 8) | (off + n < len ? 0x2000 : 0);
      Store16(p + 6, flags);
      Store16(p + 10, 0);
      Store16(p + 10, InternetChecksum({p, kIPv4HeaderLen}));
      std::memcpy(p + kIPv4HeaderLen, transport + off, n);
      writeLink({p, kIPv4HeaderLen + n});
    }
    return;
  }
  // The fragment header takes its share too: an MTU of 1500 leaves 1452, rounded down to 1448.
  const std::size_t chunk = (mtu_ - kIPv6HeaderLen - kIPv6FragmentHeaderLen) & ~std::size_t{7};
  for (std::size_t off = 0; off < len; off += chunk) {
    std::size_t n = std::min(chunk, len - off);
    std::uint8_t* p = frag_.data();
    WriteIpHeader(p, src, dst, 44, kIPv6FragmentHeaderLen + n, 0, false);
    std::uint8_t* f = p + kIPv6HeaderLen;
    f[0] = proto;
    f[1] = 0;
    // `off` is a multiple of 8, so its low three bits are free and the lowest one can say that
    // more follows.
    Store16(f + 2, static_cast<std::uint16_t>(off) | (off + n < len ? 1 : 0));
    Store32(f + 4, id);
    std::memcpy(f + kIPv6FragmentHeaderLen, transport + off, n);
    writeLink({p, kIPv6HeaderLen + kIPv6FragmentHeaderLen + n});
  }
}

void Stack::writeLink(std::span<const std::uint8_t> packet) {
  // A failed write is only counted and the packet is lost; TCP recovers by retransmission.
  if (auto st = link_->Write(packet); !st) {
    ++n_.linkWriteErrors;
    return;
  }
  ++n_.packetsOut;
  n_.bytesOut += packet.size();
}

std::size_t Stack::tcpSendLimit(bool v6, std::size_t tcpHeaderLen, std::size_t mss) const {
  const std::size_t hdr = (v6 ? kIPv6HeaderLen : kIPv4HeaderLen) + tcpHeaderLen;
  // Cutting by the link pays only from two full segments on. With a limit of 65535, 40 header
  // bytes and an mss of 1460, the result is 44 segments, 64240 bytes.
  if (segLimit_ <= mtu_ || segLimit_ < hdr + 2 * mss) return mss;
  return (segLimit_ - hdr) / mss * mss;
}

void Stack::sendTcpSegments(const IpAddr& src, const IpAddr& dst, std::size_t len, std::size_t tcpHeaderLen,
                            std::size_t mss) {
  const std::size_t hdr = src.v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
  std::uint8_t* p = transportBuffer() - hdr;
  // The pieces take consecutive IPv4 identifications from this one.
  WriteIpHeader(p, src, dst, kProtoTCP, len, static_cast<std::uint16_t>(ipId_ + 1), true);
  // Reserves one identification per piece, rounding up: 4000 payload bytes at an mss of 1460 take
  // 3.
  ipId_ += static_cast<std::uint32_t>((len - tcpHeaderLen + mss - 1) / mss);
  std::span<const std::uint8_t> packet{p, hdr + len};
  if (auto st = link_->WriteTcpSegments(packet, hdr + tcpHeaderLen, mss); !st) {
    ++n_.linkWriteErrors;
    // A link that stopped cutting packets gets segments from now on; TCP resends this one.
    segLimit_ = std::min<std::size_t>(link_->SegmentationLimit(), 65535);
    return;
  }
  ++n_.offloadWrites;
  ++n_.packetsOut;
  n_.bytesOut += packet.size();
}

// --- what connections and associations see of the stack ------------------------------------

void Stack::TcpSide::SendSegment(const IpAddr& src, const IpAddr& dst, std::size_t len) {
  s_.sendTransport(src, dst, kProtoTCP, len, true);
}

void Stack::TcpSide::SendSegments(const IpAddr& src, const IpAddr& dst, std::size_t len, std::size_t headerLen,
                                  std::size_t mss) {
  s_.sendTcpSegments(src, dst, len, headerLen, mss);
}

std::size_t Stack::TcpSide::SendLimit(bool v6, std::size_t headerLen, std::size_t mss) const {
  return s_.tcpSendLimit(v6, headerLen, mss);
}

void Stack::TcpSide::SendReset(const FlowKey& key, const TcpSegment& seg) { s_.sendReset(key, seg); }

void Stack::TcpSide::Established(std::shared_ptr<TcpConn> conn) {
  --s_.halfOpen_;
  ++s_.n_.tcpAccepted;
  s_.handler_.HandleTCP(std::move(conn));
}

void Stack::TcpSide::AckPending(std::shared_ptr<TcpConn> conn) { s_.ackQueue_.push_back(std::move(conn)); }

void Stack::TcpSide::Retransmitted() { ++s_.n_.tcpRetransmits; }

void Stack::TcpSide::ResetSent() { ++s_.n_.tcpResetsSent; }

void Stack::TcpSide::Closed(const TcpConn& conn, bool halfOpen) {
  if (halfOpen) --s_.halfOpen_;
  auto it = s_.tcp_.find(FlowKey{conn.Source(), conn.Destination()});
  if (it != s_.tcp_.end() && it->second.get() == &conn) s_.tcp_.erase(it);
}

void Stack::UdpSide::SendDatagram(const IpAddr& src, const IpAddr& dst, std::size_t len) {
  s_.sendTransport(src, dst, kProtoUDP, len, false);
}

void Stack::UdpSide::Closed(const UdpConn& conn) {
  auto it = s_.udp_.find(FlowKey{conn.Source(), conn.Destination()});
  if (it != s_.udp_.end() && it->second.get() == &conn) s_.udp_.erase(it);
}

}  // namespace t31::netstack
