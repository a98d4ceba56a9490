#pragma once
// IPv4 and IPv6 headers: checked parsing of untrusted packets and writing of our own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/bytes.hpp"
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

}  // namespace t31::netstack
