#pragma once
// Addresses and endpoints as the stack sees them on the wire: raw bytes, no OS types.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace t31::netstack {

struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes
  bool v6 = false;

  static IpAddr V4(std::span<const std::uint8_t> b);
  static IpAddr V6(std::span<const std::uint8_t> b);
  std::size_t size() const { return v6 ? 16 : 4; }
  std::span<const std::uint8_t> span() const { return {bytes.data(), size()}; }
  // An IPv6 address in ::ffff:0:0/96, which stands for the IPv4 address in its last 4 bytes.
  bool IsV4Mapped() const;
  // The IPv4 address a mapped one stands for; any other address as it is.
  IpAddr Unmapped() const;
  // "192.0.2.1" or "2001:db8::1" (RFC 5952 form).
  std::string ToString() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// A literal IPv4 (dotted quad) or IPv6 address without zone; nullopt for anything else.
std::optional<IpAddr> ParseIpAddr(std::string_view text);

struct Endpoint {
  IpAddr addr;
  std::uint16_t port = 0;
  // "192.0.2.1:80" or "[2001:db8::1]:80".
  std::string ToString() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port 0..65535; nullopt for anything else (names,
// IPv6 without brackets, IPv4 in brackets, signs).
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// One flow as the application sent it: its source and the destination it addressed.
struct FlowKey {
  Endpoint src;
  Endpoint dst;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

}  // namespace t31::netstack
