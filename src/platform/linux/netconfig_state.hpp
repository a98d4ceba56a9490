#pragma once
// The state record of the Linux network configuration: what the set-up changed, so that exactly
// that can be undone. Its JSON form is the Windows network script's (see netconfig_linux.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/linux/netconfig_linux.hpp"

namespace t31::platform::netconfig {

struct RouteEntry {
  std::string prefix;
  std::int64_t index = 0;
  std::string guid;  // the interface's name
  std::string gateway;
  std::int64_t metric = 0;
};

struct AddressEntry {
  std::string address;
  std::int64_t prefix = 0;
};

struct DnsEntry {
  std::string family;
  std::vector<std::string> servers;
};

struct State {
  std::int64_t index = 0;
  std::string guid;
  std::vector<RouteEntry> routes;
  std::vector<AddressEntry> addresses;
  std::vector<std::string> nrptNames;
  std::vector<DnsEntry> dns;
  bool dnsChanged = false;
  std::string dhcp = "Disabled";  // a TUN interface has no DHCP client; never changed here
  bool dhcpChanged = false;
  // resolv.conf mode: the file's former bytes (nullopt inside: there was no file).
  std::optional<std::optional<std::string>> resolvConf;
};

// The record as compact JSON, and back; a text that is not such a record is an error.
std::string serialize(const State& st);
Result<State> parseState(const std::string& text);

// Writes the record to the journal, when there is one.
Status persist(const State& st, const LinuxNetworkOptions& opt);

}  // namespace t31::platform::netconfig
