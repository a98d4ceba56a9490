/*
 * Decides whether a destination may be relayed, and formats it for the relay request. An address
 * is unmapped first, then tested against CIDR ranges of its own family, and a single match refuses
 * it. The text overload parses its input and hands over to the endpoint overload.
 */
#include "vpn/targets.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace t31 {
namespace {

using netstack::IpAddr;

struct Prefix {
  IpAddr base;
  int bits;
};

// For literals in this file only: the parsed address is dereferenced unchecked, and the slash must
// be present.
Prefix prefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  Prefix p{*netstack::ParseIpAddr(cidr.substr(0, slash)), 0};
  std::from_chars(cidr.data() + slash + 1, cidr.data() + cidr.size(), p.bits);
  return p;
}

bool contains(const Prefix& p, const IpAddr& a) {
  if (p.base.v6 != a.v6) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (p.base.bytes[size_t(i)] != a.bytes[size_t(i)]) return false;
  }
  if (rest) {
    std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
    if ((p.base.bytes[size_t(full)] & mask) != (a.bytes[size_t(full)] & mask)) return false;
  }
  return true;
}

// Parsed once, on the first call, and shared afterwards; the ranges passed to in() are parsed at
// each test.
const std::array<Prefix, 11>& reservedTargets() {
  static const std::array<Prefix, 11> list = {
      prefix("0.0.0.0/8"),     prefix("100.64.0.0/10"),   prefix("192.0.0.0/24"), prefix("192.0.2.0/24"),
      prefix("198.18.0.0/15"), prefix("198.51.100.0/24"), prefix("203.0.113.0/24"), prefix("240.0.0.0/4"),
      prefix("2001:db8::/32"), prefix("64:ff9b::/96"),    prefix("2002::/16"),
  };
  return list;
}

bool in(const IpAddr& a, std::string_view cidr) { return contains(prefix(cidr), a); }

// An IPv4 address occupies only the first four bytes, so the rest are not looked at.
bool unspecified(const IpAddr& a) {
  for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
    if (a.bytes[i]) return false;
  }
  return true;
}

bool loopbackOrLinkLocal(const IpAddr& a) {
  return a.v6 ? in(a, "::1/128") || in(a, "fe80::/10") : in(a, "127.0.0.0/8") || in(a, "169.254.0.0/16");
}

}  // namespace

std::string target(const netstack::Endpoint& destination) { return destination.ToString(); }

bool publicTarget(const netstack::Endpoint& destination) {
  if (destination.port == 0) return false;
  const IpAddr a = destination.addr.Unmapped();  // IPv4-mapped: judged as the IPv4 address
  // Global unicast only.
  if (unspecified(a) || loopbackOrLinkLocal(a)) return false;
  if (a.v6 ? in(a, "ff00::/8") : in(a, "224.0.0.0/4") || in(a, "255.255.255.255/32")) return false;
  // Private ranges.
  if (a.v6 ? in(a, "fc00::/7") : in(a, "10.0.0.0/8") || in(a, "172.16.0.0/12") || in(a, "192.168.0.0/16")) return false;
  for (const Prefix& p : reservedTargets()) {
    if (contains(p, a)) return false;
  }
  return true;
}

bool publicTarget(std::string_view address) {
  auto destination = netstack::ParseEndpoint(address);
  return destination && publicTarget(*destination);
}

}  // namespace t31
