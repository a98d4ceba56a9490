#include "netstack/endpoint.hpp"

#include <cstdio>

namespace t31::netstack {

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
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace t31::netstack
