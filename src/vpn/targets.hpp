#pragma once
// Which flows may go through a relay: only public unicast destinations. Loopback, private,
// link-local, multicast, broadcast, unspecified and reserved destinations (the adapter's own
// 198.18.0.1 and fd31:31::1 among them) are refused locally.
#include <string>
#include <string_view>

#include "netstack/endpoint.hpp"

namespace t31 {

// The destination the application addressed, as "a.b.c.d:port" or "[v6]:port".
std::string target(const netstack::Endpoint& destination);

// True when `address` (host:port) is a public unicast address with a non-zero port.
bool publicTarget(std::string_view address);

}  // namespace t31
