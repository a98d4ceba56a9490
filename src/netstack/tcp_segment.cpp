#include "netstack/tcp_segment.hpp"

#include <algorithm>

namespace t31::netstack {

namespace {

constexpr std::uint8_t kOptEnd = 0;
constexpr std::uint8_t kOptNop = 1;
constexpr std::uint8_t kOptMss = 2;
constexpr std::uint8_t kOptWscale = 3;
constexpr std::uint8_t kOptSackPermitted = 4;
constexpr std::uint8_t kOptSack = 5;

// Calls f(kind, body) for each option other than no-op up to the end-of-options; false when an
// option's length is impossible or f returns false.
template <class F>
bool eachOption(std::span<const std::uint8_t> o, F f) {
  std::size_t i = 0;
  while (i < o.size()) {
    std::uint8_t kind = o[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return false;
    std::size_t len = o[i + 1];
    if (len < 2 || i + len > o.size()) return false;
    if (!f(kind, o.subspan(i + 2, len - 2))) return false;
    i += len;
  }
  return true;
}

}  // namespace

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
  return eachOption(o, [&](std::uint8_t kind, std::span<const std::uint8_t> body) {
    switch (kind) {
      case kOptMss:
        if (body.size() != 2) return false;
        out.mss = Load16(body.data());
        return true;
      case kOptWscale:
        if (body.size() != 1) return false;
        out.wscale = body[0] > 14 ? 14 : body[0];  // RFC 7323 2.3: larger values mean 14
        return true;
      case kOptSackPermitted:
        if (!body.empty()) return false;
        out.sackPermitted = true;
        return true;
      default:
        return true;  // timestamps and anything else are not used
    }
  });
}

bool ParseTcpSack(std::span<const std::uint8_t> o, TcpSack& out) {
  out.count = 0;
  return eachOption(o, [&](std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (kind != kOptSack) return true;
    std::size_t n = body.size() / 8;
    if (body.size() % 8 != 0 || n == 0 || n > kMaxSackBlocks) return false;
    for (std::size_t i = 0; i < n; ++i) out.blocks[i] = {Load32(&body[8 * i]), Load32(&body[8 * i + 4])};
    out.count = n;
    return true;
  });
}

std::size_t WriteTcpOptions(std::uint8_t* o, const TcpOptions& options) {
  std::size_t n = 0;
  if (options.mss != 0) {
    o[0] = kOptMss;
    o[1] = 4;
    Store16(o + 2, options.mss);
    n = 4;
  }
  if (options.wscale >= 0) {
    o[n] = kOptNop;
    o[n + 1] = kOptWscale;
    o[n + 2] = 3;
    o[n + 3] = static_cast<std::uint8_t>(options.wscale);
    n += 4;
  }
  if (options.sackPermitted) {
    o[n] = kOptNop;
    o[n + 1] = kOptNop;
    o[n + 2] = kOptSackPermitted;
    o[n + 3] = 2;
    n += 4;
  }
  return n;
}

std::size_t WriteTcpSack(std::uint8_t* o, std::span<const SackBlock> blocks) {
  std::size_t n = std::min(blocks.size(), kMaxSackBlocks);
  if (n == 0) return 0;
  o[0] = kOptNop;
  o[1] = kOptNop;
  o[2] = kOptSack;
  o[3] = static_cast<std::uint8_t>(2 + 8 * n);
  for (std::size_t i = 0; i < n; ++i) {
    Store32(o + 4 + 8 * i, blocks[i].begin);
    Store32(o + 8 + 8 * i, blocks[i].end);
  }
  return 4 + 8 * n;
}

}  // namespace t31::netstack
