/*
 * Splits raw IP packets into an IpPacket and writes headers for outgoing ones. ParseIp picks the
 * parser by the version nibble; each parser checks a length before reading the bytes it covers.
 * Header and payload are views into the caller's buffer, which must outlive them. Fragments are
 * only described here: once their payload is joined, SkipIPv6Extensions continues the header walk
 * that parseV6 stopped at the fragment header.
 */
#include "netstack/packet.hpp"

#include <cstring>

#include "netstack/checksum.hpp"

namespace t31::netstack {

namespace {

constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestOptions = 60;
constexpr int kMaxExtensionHeaders = 8;

Verdict parseV4(std::span<const std::uint8_t> p, IpPacket& out) {
  if (p.size() < kIPv4HeaderLen) return Verdict::Malformed;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, and the largest header is 60.
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  std::size_t total = Load16(&p[2]);
  if (ihl < kIPv4HeaderLen || ihl > p.size() || total < ihl || total > p.size()) return Verdict::Malformed;
  // Summed together with its own checksum field, an intact header yields 0.
  if (InternetChecksum(p.first(ihl)) != 0) return Verdict::BadChecksum;
  std::uint16_t frag = Load16(&p[6]);
  if (frag & 0x8000) return Verdict::Malformed;  // the reserved flag
  out.src = IpAddr::V4(p.subspan(12, 4));
  out.dst = IpAddr::V4(p.subspan(16, 4));
  // No multicast groups are joined and there is no broadcast domain behind a TUN.
  if (out.dst.bytes[0] >= 224 || out.dst.bytes[0] == 0 || out.src.bytes[0] >= 224) return Verdict::Unsupported;
  out.proto = p[9];
  out.ttl = p[8];
  out.header = p.first(ihl);
  out.payload = p.subspan(ihl, total - ihl);
  // The low 13 bits count 8-byte units: 0x20b9 means offset 185 * 8 = 1480 with more fragments to
  // follow.
  out.fragOffset = static_cast<std::uint32_t>(frag & 0x1fff) * 8u;
  out.moreFragments = (frag & 0x2000) != 0;
  out.fragment = out.moreFragments || out.fragOffset != 0;
  out.fragId = Load16(&p[4]);
  if (out.fragment) {
    // The rebuilt datagram must fit 65535 bytes including its header, so a 20-byte header leaves
    // 65515 for the payload.
    if (out.fragOffset + out.payload.size() > 65535 - ihl) return Verdict::Malformed;
    // Offsets can express only multiples of 8, so a piece of another length could have no exact
    // successor.
    if (out.moreFragments && (out.payload.empty() || out.payload.size() % 8 != 0)) return Verdict::Malformed;
  }
  return Verdict::Ok;
}

Verdict parseV6(std::span<const std::uint8_t> p, IpPacket& out) {
  if (p.size() < kIPv6HeaderLen) return Verdict::Malformed;
  std::size_t payloadLen = Load16(&p[4]);
  // This also turns away packets that simply carry nothing after the fixed header.
  if (payloadLen == 0) return Verdict::Unsupported;  // jumbograms
  if (kIPv6HeaderLen + payloadLen > p.size()) return Verdict::Malformed;
  out.src = IpAddr::V6(p.subspan(8, 16));
  out.dst = IpAddr::V6(p.subspan(24, 16));
  if (out.dst.bytes[0] == 0xff || out.src.bytes[0] == 0xff) return Verdict::Unsupported;
  out.ttl = p[7];
  out.header = p.first(kIPv6HeaderLen);
  std::uint8_t next = p[6];
  auto rest = p.subspan(kIPv6HeaderLen, payloadLen);
  // Each extension header uses up one pass and so does the transport, so at most seven extension
  // headers are accepted.
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    switch (next) {
      case kHopByHop:
        if (i != 0) return Verdict::Malformed;  // only right after the fixed header
        [[fallthrough]];
      case kRouting:
      case kDestOptions: {
        if (rest.size() < 8) return Verdict::Malformed;
        // The length byte leaves out the first 8 bytes: a value of 1 means 16.
        std::size_t len = (rest[1] + 1u) * 8u;
        if (len > rest.size()) return Verdict::Malformed;
        next = rest[0];
        rest = rest.subspan(len);
        continue;
      }
      case kFragment: {
        if (rest.size() < kIPv6FragmentHeaderLen) return Verdict::Malformed;
        std::uint16_t off = Load16(&rest[2]);
        // The offset sits above three low bits, so masking them already gives bytes: 0x05a9 is
        // offset 1448 with the more-fragments bit set.
        out.fragOffset = off & 0xfff8u;
        out.moreFragments = (off & 1) != 0;
        out.fragId = Load32(&rest[4]);
        next = rest[0];
        rest = rest.subspan(kIPv6FragmentHeaderLen);
        out.fragment = out.moreFragments || out.fragOffset != 0;
        if (out.fragment) {
          // Headers after this one belong to the reassembled payload.
          if (out.fragOffset + rest.size() > 65535) return Verdict::Malformed;
          // Every fragment but the last carries a multiple of 8 bytes (RFC 8200 4.5).
          if (out.moreFragments && (rest.size() % 8 != 0 || rest.empty())) return Verdict::Malformed;
          out.proto = next;
          out.payload = rest;
          return Verdict::Ok;
        }
        continue;  // an atomic fragment (RFC 6946) is an ordinary packet
      }
      default:
        out.proto = next;
        out.payload = rest;
        return Verdict::Ok;
    }
  }
  return Verdict::Unsupported;
}

}  // namespace

Verdict ParseIp(std::span<const std::uint8_t> packet, IpPacket& out) {
  // Clears fields left by a previous packet. After a verdict other than Ok, out may be partly
  // filled.
  out = IpPacket{};
  if (packet.empty()) return Verdict::Malformed;
  switch (packet[0] >> 4) {
    case 4: return parseV4(packet, out);
    case 6: return parseV6(packet, out);
    default: return Verdict::Malformed;
  }
}

// Any protocol other than routing or destination options ends the walk with Ok and is left in
// proto for the caller to judge. On failure, both arguments may already have moved past some
// headers.
Verdict SkipIPv6Extensions(std::uint8_t& proto, std::span<const std::uint8_t>& payload) {
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    if (proto != kRouting && proto != kDestOptions) return Verdict::Ok;
    if (payload.size() < 8) return Verdict::Malformed;
    std::size_t len = (payload[1] + 1u) * 8u;
    if (len > payload.size()) return Verdict::Malformed;
    proto = payload[0];
    payload = payload.subspan(len);
  }
  return Verdict::Unsupported;
}

// The family of src selects the header, so dst must match it, and out needs room for 20 or 40
// bytes. For IPv6, id and dontFragment are ignored.
std::size_t WriteIpHeader(std::uint8_t* out, const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                          std::size_t payloadLen, std::uint16_t id, bool dontFragment) {
  if (!src.v6) {
    out[0] = 0x45;
    out[1] = 0;
    Store16(out + 2, static_cast<std::uint16_t>(kIPv4HeaderLen + payloadLen));
    Store16(out + 4, id);
    Store16(out + 6, dontFragment ? 0x4000 : 0);
    out[8] = 64;
    out[9] = proto;
    // The field must be zero while the sum is taken.
    Store16(out + 10, 0);
    std::memcpy(out + 12, src.bytes.data(), 4);
    std::memcpy(out + 16, dst.bytes.data(), 4);
    Store16(out + 10, InternetChecksum({out, kIPv4HeaderLen}));
    return kIPv4HeaderLen;
  }
  Store32(out, 0x60000000u);
  Store16(out + 4, static_cast<std::uint16_t>(payloadLen));
  out[6] = proto;
  out[7] = 64;
  std::memcpy(out + 8, src.bytes.data(), 16);
  std::memcpy(out + 24, dst.bytes.data(), 16);
  return kIPv6HeaderLen;
}

}  // namespace t31::netstack
