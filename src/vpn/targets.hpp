#pragma once
// Which flows may go through a relay: only public unicast destinations. Loopback, private,
// link-local, multicast, broadcast, unspecified and reserved destinations (the adapter's own
// 198.18.0.1 and fd31:31::1 among them) are refused locally.
#include <string>
#include <string_view>

#include "netstack/endpoint.hpp"

namespace t31 {

// The destination the application addressed, as the relay request names it: "a.b.c.d:port" or
// "[v6]:port".
std::string target(const netstack::Endpoint& destination);

// True when `destination` is a public unicast address with a non-zero port.
bool publicTarget(const netstack::Endpoint& destination);
// The same for a host:port text; false when it is not a literal address with a port.
bool publicTarget(std::string_view address);

}  // namespace t31
