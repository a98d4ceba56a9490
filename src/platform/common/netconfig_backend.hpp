#pragma once
// The seam between the portable part of the network configuration and the platform layer that
// makes the changes. The layer returns the state record as text; the portable part checks it and
// hands it back to the layer's restore.
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netconfig.hpp"

namespace t31::platform {

struct NetworkBackend {
  // Makes the changes for adapter `name` and bypass prefixes ("a.b.c.d/32", possibly repeated);
  // returns the state record's text. On failure it has rolled itself back.
  std::function<Result<std::string>(std::string_view name, const std::vector<std::string>& prefixes)> initialize;
  // Undoes what the state record lists.
  std::function<Status(const std::string& state)> restore;
};

// The layer of the platform this is built for.
NetworkBackend systemNetworkBackend();

// configureRoutes over any layer; a failed restore is written as one line to `report`.
Result<NetworkCleanup> configureRoutesWith(const NetworkBackend& backend, std::string_view name,
                                           std::span<const boost::asio::ip::address> ips, std::ostream& report);

}  // namespace t31::platform
