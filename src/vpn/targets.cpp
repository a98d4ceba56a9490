#include "vpn/targets.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/hostport.hpp"

namespace t31 {
namespace {

struct Addr {
  std::array<std::uint8_t, 16> b{};
  bool v6 = false;
};

std::optional<Addr> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Addr a;
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.b.begin());
    return a;
  }
  if (s.find('%') != std::string::npos) return std::nullopt;  // no zone: a target names a host
  auto v6 = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  a.b = v6.to_bytes();
  a.v6 = true;
  return a;
}

struct Prefix {
  Addr base;
  int bits;
};

Prefix prefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  Prefix p{*parseIP(cidr.substr(0, slash)), 0};
  std::from_chars(cidr.data() + slash + 1, cidr.data() + cidr.size(), p.bits);
  return p;
}

bool contains(const Prefix& p, const Addr& a) {
  if (p.base.v6 != a.v6) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (p.base.b[size_t(i)] != a.b[size_t(i)]) return false;
  }
  if (rest) {
    std::uint8_t mask = std::uint8_t(0xff << (8 - rest));
    if ((p.base.b[size_t(full)] & mask) != (a.b[size_t(full)] & mask)) return false;
  }
  return true;
}

const std::array<Prefix, 11>& reservedTargets() {
  static const std::array<Prefix, 11> list = {
      prefix("0.0.0.0/8"),     prefix("100.64.0.0/10"),   prefix("192.0.0.0/24"), prefix("192.0.2.0/24"),
      prefix("198.18.0.0/15"), prefix("198.51.100.0/24"), prefix("203.0.113.0/24"), prefix("240.0.0.0/4"),
      prefix("2001:db8::/32"), prefix("64:ff9b::/96"),    prefix("2002::/16"),
  };
  return list;
}

bool in(const Addr& a, std::string_view cidr) { return contains(prefix(cidr), a); }

bool unspecified(const Addr& a) {
  for (size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
    if (a.b[i]) return false;
  }
  return true;
}

bool loopbackOrLinkLocal(const Addr& a) {
  return a.v6 ? in(a, "::1/128") || in(a, "fe80::/10") : in(a, "127.0.0.0/8") || in(a, "169.254.0.0/16");
}

}  // namespace

std::string target(const netstack::Endpoint& destination) {
  return JoinHostPort(destination.addr.ToString(), std::to_string(destination.port));
}

bool publicTarget(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return false;
  auto [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return false;
  if (port == 0) return false;
  auto parsed = parseIP(host);
  if (!parsed) return false;
  if (address.front() == '[' && !parsed->v6) return false;  // brackets belong to IPv6 only
  Addr a = *parsed;
  if (a.v6 && in(a, "::ffff:0.0.0.0/96")) {  // IPv4-mapped: judged as the IPv4 address
    Addr v4;
    std::copy(a.b.begin() + 12, a.b.end(), v4.b.begin());
    a = v4;
  }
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

}  // namespace t31
