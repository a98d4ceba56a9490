#pragma once
// The network configuration's use of iproute2: interfaces, routes and addresses, read through
// `ip -j` (JSON) and changed through `ip`. The changes are recorded in the state record before
// they are made.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/linux/netconfig_state.hpp"

namespace t31::platform::netconfig {

struct Link {
  std::int64_t index = 0;
  std::string name;
};

struct AddressInfo {
  std::string local;
  std::int64_t prefix = 0;
  bool tentative = false;
  bool duplicate = false;
};

bool isV6(std::string_view prefixOrAddress);
// Compares addresses by value, so "::" and "0::0" are the same next hop.
bool sameAddress(std::string_view a, std::string_view b);

// Runs `ip` with `args`.
Status ipRun(std::vector<std::string> args);

Result<Link> linkByName(std::string_view name);
// The interface with `index`, or nullopt when there is none.
Result<std::optional<Link>> linkByIndex(std::int64_t index);

// The metrics of the main table's routes to exactly `prefix` on `dev` through `gateway` (the
// unspecified address for an on-link route). Errors of the query count as no route.
std::vector<std::int64_t> exactRoutes(std::string_view prefix, const std::string& dev, std::string_view gateway);
// The arguments of `ip` that add or delete ("add"/"del") one route of the main table.
std::vector<std::string> routeArgs(std::string_view verb, const std::string& prefix, const std::string& dev,
                                   const std::string& gateway, std::int64_t metric);
// Adds the route unless an exact one (prefix, interface, next hop) exists; records only what it
// created (in the journal before it is made).
Status addRoute(State& st, const std::string& prefix, const Link& link, const std::string& gateway,
                std::int64_t metric, const LinuxNetworkOptions& opt);

Result<std::vector<AddressInfo>> addressesOn(const std::string& dev);
// Adds address/prefix to the link unless it is there; records only what it added.
Status addAddress(State& st, const Link& link, std::string_view address, std::int64_t prefix,
                  const LinuxNetworkOptions& opt);
// Waits until both of the adapter's own addresses are there and no longer tentative.
Status waitReady(const Link& link, const LinuxNetworkOptions& opt);

// The physical IPv4 default gateway: the lowest-metric default route of the main table that is
// not on the VPN adapter and has a next hop. Its interface is returned with it.
Result<std::pair<std::string, Link>> defaultGateway(const Link& adapter);

}  // namespace t31::platform::netconfig
