#pragma once
// The Internet checksum (RFC 1071), accumulated in pieces so a transport checksum can cover the
// pseudo-header, the header and a payload that lives elsewhere.
#include <cstdint>
#include <span>

#include "netstack/endpoint.hpp"

namespace t31::netstack {

class Checksum {
 public:
  // Adds bytes; pieces of odd length are handled wherever they fall.
  void Add(std::span<const std::uint8_t> data);
  void Add16(std::uint16_t v);
  void Add32(std::uint32_t v) { Add16(static_cast<std::uint16_t>(v >> 16)); Add16(static_cast<std::uint16_t>(v)); }
  // The pseudo-header of TCP/UDP/ICMPv6 over IPv4 or IPv6.
  void AddPseudo(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::uint32_t length);
  // The ones' complement of the folded sum: the value to put in a header, or 0 when verifying
  // data that already holds a correct checksum.
  std::uint16_t Finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the next byte is the low byte of a 16-bit word
};

std::uint16_t InternetChecksum(std::span<const std::uint8_t> data);

}  // namespace t31::netstack
