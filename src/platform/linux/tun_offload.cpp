#include "platform/linux/tun_offload.hpp"

#include <algorithm>
#include <cstring>

#include "netstack/checksum.hpp"
#include "netstack/packet.hpp"
#include "netstack/tcp_segment.hpp"

namespace t31::platform {

namespace {

// struct virtio_net_hdr, in the machine's byte order (the legacy header of a TUN device).
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoEcn = 0x80;

std::uint16_t loadNative16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::uint8_t kTcpCwr = 0x80;  // the stack itself never sets or reads it
constexpr std::size_t kUdpChecksumOffset = 6;

}  // namespace

bool OffloadReader::Load(std::span<const std::uint8_t> read) {
  pos_ = end_ = 0;
  if (read.size() <= kVnetHdrLen) return false;
  const std::uint8_t flags = read[0];
  const std::uint8_t gso = static_cast<std::uint8_t>(read[1] & ~kGsoEcn);
  const std::size_t gsoSize = loadNative16(read.data() + 4);
  const std::size_t csumStart = loadNative16(read.data() + 6);
  const std::size_t csumOffset = loadNative16(read.data() + 8);
  pkt_ = read.subspan(kVnetHdrLen);
  segIndex_ = 0;

  if (gso == kGsoNone) {
    csumNeeded_ = (flags & kNeedsCsum) != 0;
    if (csumNeeded_ && (csumStart > pkt_.size() || csumOffset + 2 > pkt_.size() - csumStart)) return false;
    csumStart_ = csumStart;
    csumOffset_ = csumOffset;
    segSize_ = 0;
    end_ = 1;
    return true;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;  // never asked for (no UDP offload)

  // A TCP super-packet: the headers are read from the packet itself, not from hdr_len.
  std::size_t ipLen = 0;
  if (gso == kGsoTcpV4) {
    if (pkt_.size() < netstack::kIPv4HeaderLen || pkt_[0] >> 4 != 4) return false;
    ipLen = static_cast<std::size_t>(pkt_[0] & 0x0f) * 4;
    if (ipLen < netstack::kIPv4HeaderLen || pkt_[9] != netstack::kProtoTCP) return false;
  } else {
    if (pkt_.size() < netstack::kIPv6HeaderLen || pkt_[0] >> 4 != 6) return false;
    ipLen = netstack::kIPv6HeaderLen;
    if (pkt_[6] != netstack::kProtoTCP) {
      // Extension headers: the TCP header is where the kernel says its checksum starts.
      if (!(flags & kNeedsCsum) || csumOffset != 16 || csumStart <= ipLen) return false;
      ipLen = csumStart;
    }
  }
  if (pkt_.size() < ipLen + 20) return false;
  const std::size_t tcpLen = static_cast<std::size_t>(pkt_[ipLen + 12] >> 4) * 4;
  if (tcpLen < 20 || pkt_.size() < ipLen + tcpLen || gsoSize == 0) return false;
  ipLen_ = ipLen;
  hdrLen_ = ipLen + tcpLen;
  segSize_ = gsoSize;
  pos_ = hdrLen_;
  end_ = std::max(pkt_.size(), hdrLen_ + 1);  // a header-only packet still goes out once
  return true;
}

std::size_t OffloadReader::Next(std::span<std::uint8_t> out) {
  if (Empty()) return 0;

  if (segSize_ == 0) {  // a single packet, perhaps with its transport checksum left to us
    pos_ = end_;
    const std::size_t n = std::min(pkt_.size(), out.size());
    std::memcpy(out.data(), pkt_.data(), n);
    if (csumNeeded_ && n == pkt_.size()) {
      // The checksum field holds the pseudo-header's sum; the rest is summed from csum_start.
      netstack::Checksum c;
      c.Add(out.subspan(csumStart_, n - csumStart_));
      std::uint16_t v = c.Finish();
      if (v == 0 && csumOffset_ == kUdpChecksumOffset) v = 0xffff;  // 0 means "none" in UDP
      netstack::Store16(out.data() + csumStart_ + csumOffset_, v);
    }
    return n;
  }

  const std::size_t payload = std::min(segSize_, pkt_.size() - std::min(pos_, pkt_.size()));
  const std::size_t total = hdrLen_ + payload;
  const std::size_t offset = pos_ - hdrLen_;
  const bool first = segIndex_ == 0;
  const bool last = pos_ + std::max<std::size_t>(payload, 1) >= end_;
  pos_ += std::max<std::size_t>(payload, 1);
  ++segIndex_;
  if (total > out.size()) {  // cut short: the stack drops it
    std::memcpy(out.data(), pkt_.data(), out.size());
    return out.size();
  }
  std::uint8_t* p = out.data();
  std::memcpy(p, pkt_.data(), hdrLen_);
  std::memcpy(p + hdrLen_, pkt_.data() + hdrLen_ + offset, payload);

  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t ipLen = ipLen_;
  netstack::Checksum c;
  if (v4) {
    netstack::Store16(p + 2, static_cast<std::uint16_t>(total));
    netstack::Store16(p + 4, static_cast<std::uint16_t>(netstack::Load16(p + 4) + (segIndex_ - 1)));
    netstack::Store16(p + 10, 0);
    netstack::Store16(p + 10, netstack::InternetChecksum({p, ipLen}));
    c.Add({p + 12, 8});  // source and destination
  } else {
    netstack::Store16(p + 4, static_cast<std::uint16_t>(total - netstack::kIPv6HeaderLen));
    c.Add({p + 8, 32});
  }
  std::uint8_t* tcp = p + ipLen;
  netstack::Store32(tcp + 4, netstack::Load32(tcp + 4) + static_cast<std::uint32_t>(offset));
  if (!last) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(netstack::kFIN | netstack::kPSH));
  if (!first) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kTcpCwr);
  netstack::Store16(tcp + 16, 0);
  const std::size_t segLen = total - ipLen;
  c.Add32(static_cast<std::uint32_t>(segLen));
  c.Add16(netstack::kProtoTCP);
  c.Add({tcp, segLen});
  netstack::Store16(tcp + 16, c.Finish());
  return total;
}

}  // namespace t31::platform
