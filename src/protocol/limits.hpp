#pragma once
// Limits the service applies to an account's relays.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace t31 {

// Relay limit by VIP level 0..6 (64, 128, ..., 2048, 5120); 0 for any other level, which means
// the level is not valid.
int VIPLimit(std::int64_t level);

// Idle time-out of the local side of a UDP relay to `address` (host:port): 10 s when the port
// text is exactly "53", 90 s otherwise, also when the address does not split.
std::chrono::seconds UDPIdleTimeout(std::string_view address);
// The same for a target port: 10 s for port 53, 90 s otherwise.
std::chrono::seconds UDPIdleTimeout(std::uint16_t port);

}  // namespace t31
