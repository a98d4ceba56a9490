#pragma once
// IPv4 and IPv6 headers: checked parsing of untrusted packets and writing of our own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/endpoint.hpp"

namespace t31::netstack {

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

inline constexpr std::size_t kIPv4HeaderLen = 20;
inline constexpr std::size_t kIPv6HeaderLen = 40;
inline constexpr std::size_t kIPv6FragmentHeaderLen = 8;

// Why a packet was not taken.
enum class Verdict { Ok, Malformed, BadChecksum, Unsupported };

struct IpPacket {
  IpAddr src;
  IpAddr dst;
  std::uint8_t proto = 0;   // the transport, after any IPv6 extension headers
  std::uint8_t ttl = 0;
  std::span<const std::uint8_t> header;   // the IPv4 header with options, or the IPv6 header
  std::span<const std::uint8_t> payload;  // the transport bytes (of this fragment, if one)
  bool fragment = false;
  std::uint32_t fragId = 0;
  std::uint32_t fragOffset = 0;  // in bytes
  bool moreFragments = false;
};

// Checks and splits a packet as read from the link. Trailing bytes beyond the IP length are cut.
// IPv6 extension headers (hop-by-hop, routing, destination options, fragment) are walked.
Verdict ParseIp(std::span<const std::uint8_t> packet, IpPacket& out);

// Walks IPv6 extension headers that follow a fragment header in a reassembled payload;
// updates proto and payload. False when they are malformed or unsupported.
Verdict SkipIPv6Extensions(std::uint8_t& proto, std::span<const std::uint8_t>& payload);

// Writes an IP header for src -> dst with `payloadLen` transport bytes; returns its length (20 or
// 40). The IPv4 header checksum is filled in.
std::size_t WriteIpHeader(std::uint8_t* out, const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                          std::size_t payloadLen, std::uint16_t id, bool dontFragment);

inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace t31::netstack
