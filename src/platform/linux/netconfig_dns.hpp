#pragma once
// The network configuration's name resolution: systemd-resolved (per link, through resolvectl)
// when it manages the system's resolver, else the resolver file itself.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/linux/netconfig_state.hpp"

namespace t31::platform::netconfig {

// The first line of the resolver file while connected.
inline constexpr std::string_view kResolvConfMark =
    "# Written by T31 while the VPN is connected; restored on disconnect.\n";
// The counterpart of the catch-all name-resolution policy rule: a routing domain for every name.
inline constexpr std::string_view kCatchAllDomain = "~.";

// Records `servers` in the state record, split into its IPv4 and IPv6 entries.
void splitFamilies(const std::vector<std::string>& servers, State& st);
// The "nameserver" addresses of a resolver file.
std::vector<std::string> resolvConfServers(const std::string& content);
// systemd-resolved manages name resolution when the resolver file leads to it.
bool resolvedManages(const LinuxNetworkOptions& opt);
// The words after "Link N (name):" of a resolvectl query about one link.
Result<std::vector<std::string>> resolvectlList(std::string_view what, const std::string& dev);
// Sets a resolvectl list of one link; an empty list clears it.
Status resolvectlSet(std::string_view what, const std::string& dev, const std::vector<std::string>& values);

}  // namespace t31::platform::netconfig
