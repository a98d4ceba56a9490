#pragma once
// Test switches of relays and of the service's own relay targets, read from control.json (beside
// the API's switches) when a relay opens or a target answers. A missing or malformed file means
// "behave normally".
//   "relay_refuse":        text   answer "open" with this text instead of "ready"
//   "relay_text_frame":    bool   answer handshake message 1 with a text WebSocket message
//   "relay_text_noise":    bool   the same, carrying message 2 itself (not UTF-8)
//   "relay_version":       text   payload of handshake message 2 instead of "T31/1"
//   "relay_ignore_open":   bool   never answer "open"
//   "resolver_status":     int    status of the resolver's GET /cdn-cgi/trace (default 200)
//   "resolver_body_bytes": int    body length of that reply, the trace repeated or cut to fit (at
//                                 most 1,000,000; default: the trace once)
//   "dns_no_records":      bool   DNS answers carry no answer record
//   "ipv6_unreachable":    bool   relays to IPv6 targets are refused
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace t31::service {

struct RelaySwitches {
  std::string refuse;
  bool textFrame = false;
  bool textNoise = false;
  std::string version;
  bool ignoreOpen = false;
  int resolverStatus = 200;
  std::optional<std::size_t> resolverBodyBytes;
  bool dnsNoRecords = false;
  bool ipv6Unreachable = false;

  static RelaySwitches Load(const std::filesystem::path& file);
};

}  // namespace t31::service
