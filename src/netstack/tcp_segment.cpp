/*
 * Decodes TCP headers and option lists, checking that lengths fit before reading the bytes they
 * cover. ParseTcp leaves options and payload as views into its input, so that buffer must outlive
 * the segment. Both parsers fill their output as they go, so it counts only when they return true.
 */
#include "netstack/tcp_segment.hpp"

#include "netstack/packet.hpp"

namespace t31::netstack {

bool ParseTcp(std::span<const std::uint8_t> b, TcpSegment& out) {
  if (b.size() < kTcpHeaderLen) return false;
  // The high nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without options.
  std::size_t off = (b[12] >> 4) * 4u;
  if (off < kTcpHeaderLen || off > b.size()) return false;
  out.srcPort = Load16(&b[0]);
  out.dstPort = Load16(&b[2]);
  out.seq = Load32(&b[4]);
  out.ack = Load32(&b[8]);
  out.flags = b[13];
  out.window = Load16(&b[14]);
  out.options = b.subspan(kTcpHeaderLen, off - kTcpHeaderLen);
  out.payload = b.subspan(off);
  if (out.srcPort == 0 || out.dstPort == 0) return false;
  // SYN with RST or SYN with FIN has no meaning.
  if ((out.flags & kSYN) && (out.flags & (kRST | kFIN))) return false;
  return true;
}

bool ParseTcpOptions(std::span<const std::uint8_t> o, TcpOptions& out) {
  std::size_t i = 0;
  while (i < o.size()) {
    std::uint8_t kind = o[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-op
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return false;
    std::size_t len = o[i + 1];
    // The length includes the kind and length bytes, so it is at least 2; a 0 would never advance
    // i.
    if (len < 2 || i + len > o.size()) return false;
    switch (kind) {
      case 2:
        if (len != 4) return false;
        out.mss = Load16(&o[i + 2]);
        break;
      case 3:
        if (len != 3) return false;
        out.wscale = o[i + 2] > 14 ? 14 : o[i + 2];  // RFC 7323 2.3: larger values mean 14
        break;
      case 4:
        if (len != 2) return false;
        out.sackPermitted = true;
        break;
      default:
        break;  // timestamps and anything else are not used
    }
    i += len;
  }
  return true;
}

}  // namespace t31::netstack
