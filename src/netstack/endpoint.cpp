/*
 * Converts between address text, raw network-order bytes and the stack's address types, and hashes
 * flow keys. ParseEndpoint cuts off the port and hands the host to ParseIpAddr, which leaves the
 * syntax to Asio and keeps just the resulting bytes. Both IP families share one 16-byte array: the
 * v6 flag decides how much of it counts, and the bytes an IPv4 address leaves unused stay zero,
 * because the defaulted equality compares the whole array.
 */
#include "netstack/endpoint.hpp"

#include <charconv>
#include <cstdio>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace t31::netstack {

// The caller must pass at least 4 bytes.
IpAddr IpAddr::V4(std::span<const std::uint8_t> b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(std::span<const std::uint8_t> b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b.data(), 16);
  a.v6 = true;
  return a;
}

bool IpAddr::IsV4Mapped() const {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6 && std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

IpAddr IpAddr::Unmapped() const { return IsV4Mapped() ? V4(std::span(bytes).subspan(12, 4)) : *this; }

std::optional<IpAddr> ParseIpAddr(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    auto v4 = boost::asio::ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    return IpAddr::V4(v4.to_bytes());
  }
  if (s.find('%') != std::string::npos) return std::nullopt;  // no zone: an address names a host
  auto v6 = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return IpAddr::V6(v6.to_bytes());
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  // The last colon splits, so the colons of an IPv6 host stay in the host part.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  // Parsing into an unsigned rules out signs, the end check rejects "80x", and the range check
  // rejects 70000, which still fits the unsigned.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  auto addr = ParseIpAddr(host);
  if (!addr || addr->v6 != bracketed) return std::nullopt;  // brackets belong to IPv6, and IPv6 needs them
  return Endpoint{*addr, static_cast<std::uint16_t>(port)};
}

std::string IpAddr::ToString() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // A lone zero group is printed as "0". 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1, since the
    // second run is not longer.
    if (j - i > bestLen && j - i >= 2) { bestStart = i; bestLen = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

std::string Endpoint::ToString() const {
  if (addr.v6) return "[" + addr.ToString() + "]:" + std::to_string(port);
  return addr.ToString() + ":" + std::to_string(port);
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // FNV-1a over the bytes that matter; flows from one application differ mostly in ports.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::span<const std::uint8_t> s) {
    for (auto c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(k.src.addr.span());
  mix(k.dst.addr.span());
  std::uint8_t ports[4] = {std::uint8_t(k.src.port >> 8), std::uint8_t(k.src.port),
                           std::uint8_t(k.dst.port >> 8), std::uint8_t(k.dst.port)};
  mix(ports);
  // Multiplication carries upward only, so the high bits are folded into the low ones that a hash
  // table may use to pick a bucket.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace t31::netstack
