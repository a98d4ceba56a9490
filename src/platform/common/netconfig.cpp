// The portable part of the network configuration: checks of the bypass addresses, the state
// record's validity and the cleanup that reports a failed restore.
#include <iostream>
#include <memory>

#include "base/json.hpp"
#include "platform/common/netconfig_backend.hpp"

namespace t31::platform {

namespace {

// Keeps one report a single line, whatever the layer's message holds.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

Result<NetworkCleanup> configureRoutesWith(const NetworkBackend& backend, std::string_view name,
                                           std::span<const boost::asio::ip::address> ips, std::ostream& report) {
  std::vector<std::string> prefixes;
  prefixes.reserve(ips.size());
  for (const auto& ip : ips) {
    boost::asio::ip::address_v4 v4;
    if (ip.is_v4()) {
      v4 = ip.to_v4();
    } else if (ip.to_v6().is_v4_mapped()) {
      v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    } else {
      return fail("服务器旁路地址必须为 IPv4");
    }
    prefixes.push_back(v4.to_string() + "/32");
  }
  if (prefixes.empty()) return fail("缺少服务器旁路地址");

  auto state = backend.initialize(name, prefixes);
  if (!state) return fail(state.error());
  // Only a record that parses can be handed to the restore; otherwise the changes stay in place.
  auto parsed = json::Parse(*state);
  if (!parsed || !parsed->is_object()) return fail("网络配置返回了无效的资源清单");

  auto record = std::make_shared<const std::string>(std::move(*state));
  auto restore = backend.restore;
  std::ostream* out = &report;
  return NetworkCleanup([record, restore, out] {
    if (auto done = restore(*record); !done) {
      *out << oneLine(done.error().text()) << '\n' << std::flush;
    }
  });
}

Result<NetworkCleanup> configureRoutes(std::string_view name, std::span<const boost::asio::ip::address> ips) {
  return configureRoutesWith(systemNetworkBackend(), name, ips, std::cout);
}

}  // namespace t31::platform
