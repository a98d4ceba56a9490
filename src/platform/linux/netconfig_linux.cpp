// The Linux layer of the network configuration. It follows the Windows network script step by
// step: nothing that existed before is changed or recorded, every change is recorded before the
// next one starts, and a failure part-way undoes exactly what the record holds. With a journal,
// each change is written to it before it is made, so that a process killed at any point leaves a
// record that lists everything it may have changed (undoing a change that was never made finds
// nothing to undo).
#include "platform/linux/netconfig_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "platform/common/netconfig_backend.hpp"
#include "platform/common/network_script.hpp"
#include "platform/linux/netconfig_command.hpp"
#include "platform/linux/netconfig_journal.hpp"

namespace t31::platform {

namespace {

namespace bj = boost::json;
namespace ip = boost::asio::ip;

constexpr std::int64_t kBypassMetric = 4276;
constexpr std::int64_t kTunnelMetric = 1;
constexpr std::string_view kVpnAddress4 = "198.18.0.1";
constexpr std::int64_t kVpnPrefix4 = 15;
constexpr std::string_view kVpnAddress6 = "fd31:31::1";
constexpr std::int64_t kVpnPrefix6 = 64;
constexpr std::string_view kResolver1 = "1.1.1.1";
constexpr std::string_view kResolver2 = "8.8.8.8";
// The counterpart of the catch-all name-resolution policy rule: a routing domain for every name.
constexpr std::string_view kCatchAllDomain = "~.";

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

struct Link {
  std::int64_t index = 0;
  std::string name;
};

// ---- state record ----------------------------------------------------------------------------

bj::array strings(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(bj::string_view(s));
  return a;
}

std::string serialize(const State& st) {
  bj::object o;
  o["Index"] = st.index;
  o["Guid"] = st.guid;
  bj::array routes;
  for (const auto& r : st.routes) {
    bj::object e;
    e["Prefix"] = r.prefix;
    e["Index"] = r.index;
    e["Guid"] = r.guid;
    e["Gateway"] = r.gateway;
    e["Metric"] = r.metric;
    routes.emplace_back(std::move(e));
  }
  o["Routes"] = std::move(routes);
  bj::array addresses;
  for (const auto& a : st.addresses) {
    bj::object e;
    e["Address"] = a.address;
    e["Prefix"] = a.prefix;
    addresses.emplace_back(std::move(e));
  }
  o["Addresses"] = std::move(addresses);
  o["NrptNames"] = strings(st.nrptNames);
  bj::array dns;
  for (const auto& d : st.dns) {
    bj::object e;
    e["Family"] = d.family;
    e["Servers"] = strings(d.servers);
    dns.emplace_back(std::move(e));
  }
  o["Dns"] = std::move(dns);
  o["DnsChanged"] = st.dnsChanged;
  o["Dhcp"] = st.dhcp;
  o["DhcpChanged"] = st.dhcpChanged;
  if (st.resolvConf) {
    if (*st.resolvConf) {
      o["ResolvConf"] = Base64Encode(**st.resolvConf);
    } else {
      o["ResolvConf"] = nullptr;
    }
  }
  return json::Serialize(o);
}

// Writes the record to the journal, when there is one.
Status persist(const State& st, const LinuxNetworkOptions& opt) {
  if (opt.journal.empty()) return {};
  const auto slash = opt.journal.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto folder = preparePrivateFolder(opt.journal.substr(0, slash)); !folder) return folder;
  }
  return replaceFile(opt.journal, serialize(st), 0600);
}

Result<State> parseState(const std::string& text) {
  auto invalid = [] { return fail("invalid network state record"); };
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return invalid();
  const bj::object& o = parsed->as_object();
  json::Reader r(o);
  State st;
  if (!r.Get("Index", st.index) || !r.Get("Guid", st.guid) || !r.Get("DnsChanged", st.dnsChanged) ||
      !r.Get("Dhcp", st.dhcp) || !r.Get("DhcpChanged", st.dhcpChanged)) {
    return invalid();
  }
  auto array = [&](std::string_view key) -> const bj::array* {
    const bj::value* v = r.Find(key);
    return v && v->is_array() ? &v->as_array() : nullptr;
  };
  auto stringList = [](const bj::value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& s : v.as_array()) {
      if (!s.is_string()) return false;
      out.emplace_back(s.as_string());
    }
    return true;
  };
  if (const auto* a = array("Routes")) {
    for (const auto& v : *a) {
      if (!v.is_object()) return invalid();
      json::Reader e(v.as_object());
      RouteEntry re;
      if (!e.Get("Prefix", re.prefix) || !e.Get("Index", re.index) || !e.Get("Guid", re.guid) ||
          !e.Get("Gateway", re.gateway) || !e.Get("Metric", re.metric)) {
        return invalid();
      }
      st.routes.push_back(std::move(re));
    }
  }
  if (const auto* a = array("Addresses")) {
    for (const auto& v : *a) {
      if (!v.is_object()) return invalid();
      json::Reader e(v.as_object());
      AddressEntry ae;
      if (!e.Get("Address", ae.address) || !e.Get("Prefix", ae.prefix)) return invalid();
      st.addresses.push_back(std::move(ae));
    }
  }
  if (const bj::value* v = r.Find("NrptNames"); v && !v->is_null() && !stringList(*v, st.nrptNames)) return invalid();
  if (const auto* a = array("Dns")) {
    for (const auto& v : *a) {
      if (!v.is_object()) return invalid();
      json::Reader e(v.as_object());
      DnsEntry de;
      if (!e.Get("Family", de.family)) return invalid();
      if (const bj::value* s = e.Find("Servers"); s && !s->is_null() && !stringList(*s, de.servers)) return invalid();
      st.dns.push_back(std::move(de));
    }
  }
  if (const bj::value* v = r.Find("ResolvConf")) {
    if (v->is_null()) {
      st.resolvConf.emplace(std::nullopt);
    } else if (v->is_string()) {
      auto bytes = Base64Decode(v->as_string());
      if (!bytes) return invalid();
      st.resolvConf.emplace(std::string(bytes->begin(), bytes->end()));
    } else {
      return invalid();
    }
  }
  return st;
}

// ---- iproute2 --------------------------------------------------------------------------------

Result<bj::array> ipJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  if (out->out.find_first_not_of(" \t\r\n") == std::string::npos) return bj::array{};
  auto parsed = json::Parse(out->out);
  if (!parsed || !parsed->is_array()) return fail("ip returned output that is not a JSON list");
  return std::move(parsed->as_array());
}

Status ipRun(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  return {};
}

std::string text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return 0;
  auto n = json::ToInt64(*v);
  return n ? *n : 0;
}

bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

bool isV6(std::string_view prefixOrAddress) { return prefixOrAddress.find(':') != std::string_view::npos; }

// Compares addresses by value, so "::" and "0::0" are the same next hop.
bool sameAddress(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const auto x = ip::make_address(std::string(a), ea);
  const auto y = ip::make_address(std::string(b), eb);
  if (ea || eb) return a == b;
  return x == y;
}

Result<Link> linkByName(std::string_view name) {
  if (name.empty()) return fail("empty interface name");
  auto links = ipJson({"link", "show", "dev", std::string(name)});
  if (!links) return fail(links.error());
  for (const auto& v : *links) {
    if (!v.is_object()) continue;
    return Link{number(v.as_object(), "ifindex"), text(v.as_object(), "ifname")};
  }
  return fail("Device \"" + std::string(name) + "\" does not exist.");
}

Result<std::optional<Link>> linkByIndex(std::int64_t index) {
  auto links = ipJson({"link", "show"});
  if (!links) return fail(links.error());
  for (const auto& v : *links) {
    if (v.is_object() && number(v.as_object(), "ifindex") == index) {
      return std::optional<Link>(Link{index, text(v.as_object(), "ifname")});
    }
  }
  return std::optional<Link>();
}

// The metrics of the main table's routes to exactly `prefix` on `dev` through `gateway` (the
// unspecified address for an on-link route). Errors of the query count as no route.
std::vector<std::int64_t> exactRoutes(std::string_view prefix, const std::string& dev, std::string_view gateway) {
  std::vector<std::int64_t> metrics;
  auto routes = ipJson({isV6(prefix) ? "-6" : "-4", "route", "show", "table", "main", "exact", std::string(prefix),
                        "dev", dev});
  if (!routes) return metrics;
  const std::string_view none = isV6(prefix) ? "::" : "0.0.0.0";
  for (const auto& v : *routes) {
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type = text(o, "type");
    if (!type.empty() && type != "unicast") continue;
    std::string gw = text(o, "gateway");
    if (gw.empty()) gw = std::string(none);
    if (sameAddress(gw, gateway)) metrics.push_back(number(o, "metric"));
  }
  return metrics;
}

std::vector<std::string> routeArgs(std::string_view verb, const std::string& prefix, const std::string& dev,
                                   const std::string& gateway, std::int64_t metric) {
  std::vector<std::string> args = {isV6(prefix) ? "-6" : "-4", "route", std::string(verb), prefix};
  if (!sameAddress(gateway, isV6(prefix) ? "::" : "0.0.0.0")) {
    args.insert(args.end(), {"via", gateway});
  }
  args.insert(args.end(), {"dev", dev, "metric", std::to_string(metric), "table", "main"});
  return args;
}

// Adds the route unless an exact one (prefix, interface, next hop) exists; records only what it
// created (in the journal before it is made).
Status addRoute(State& st, const std::string& prefix, const Link& link, const std::string& gateway,
                std::int64_t metric, const LinuxNetworkOptions& opt) {
  if (!exactRoutes(prefix, link.name, gateway).empty()) return {};
  st.routes.push_back({prefix, link.index, link.name, gateway, metric});
  if (auto saved = persist(st, opt); !saved) {
    st.routes.pop_back();
    return saved;
  }
  if (auto added = ipRun(routeArgs("add", prefix, link.name, gateway, metric)); !added) {
    st.routes.pop_back();
    if (auto saved = persist(st, opt); !saved) return saved;
    // Someone else may have added it meanwhile: then it is theirs.
    if (!exactRoutes(prefix, link.name, gateway).empty()) return {};
    return added;
  }
  return {};
}

struct AddressInfo {
  std::string local;
  std::int64_t prefix = 0;
  bool tentative = false;
  bool duplicate = false;
};

Result<std::vector<AddressInfo>> addressesOn(const std::string& dev) {
  auto links = ipJson({"addr", "show", "dev", dev});
  if (!links) return fail(links.error());
  std::vector<AddressInfo> out;
  for (const auto& l : *links) {
    if (!l.is_object()) continue;
    const bj::value* infos = l.as_object().if_contains("addr_info");
    if (!infos || !infos->is_array()) continue;
    for (const auto& a : infos->as_array()) {
      if (!a.is_object()) continue;
      const auto& o = a.as_object();
      out.push_back({text(o, "local"), number(o, "prefixlen"), flag(o, "tentative"), flag(o, "dadfailed")});
    }
  }
  return out;
}

Status addAddress(State& st, const Link& link, std::string_view address, std::int64_t prefix,
                  const LinuxNetworkOptions& opt) {
  auto present = addressesOn(link.name);
  if (!present) return fail(present.error());
  bool same = false, other = false;
  for (const auto& a : *present) {
    if (!sameAddress(a.local, address)) continue;
    (a.prefix == prefix ? same : other) = true;
  }
  if (same) return {};
  if (other) return fail("Conflicting address prefix: " + std::string(address));
  std::vector<std::string> args = {isV6(address) ? "-6" : "-4", "addr", "add",
                                   std::string(address) + "/" + std::to_string(prefix), "dev", link.name};
  // Nothing answers on the far side of a TUN link, so duplicate-address detection would only delay.
  if (isV6(address)) args.push_back("nodad");
  st.addresses.push_back({std::string(address), prefix});
  if (auto saved = persist(st, opt); !saved) {
    st.addresses.pop_back();
    return saved;
  }
  if (auto added = ipRun(args); !added) {
    st.addresses.pop_back();
    if (auto saved = persist(st, opt); !saved) return saved;
    return added;
  }
  return {};
}

Status waitReady(const Link& link, const LinuxNetworkOptions& opt) {
  const auto deadline = std::chrono::steady_clock::now() + opt.readyTimeout;
  for (;;) {
    auto present = addressesOn(link.name);
    if (!present) return fail(present.error());
    bool have4 = false, have6 = false, allReady = true;
    for (const auto& a : *present) {
      const bool is4 = sameAddress(a.local, kVpnAddress4), is6 = sameAddress(a.local, kVpnAddress6);
      if (!is4 && !is6) continue;
      if (a.duplicate) return fail("VPN address conflict detected.");
      (is4 ? have4 : have6) = true;
      if (a.tentative) allReady = false;
    }
    if (have4 && have6 && allReady) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(opt.readyTimeout).count();
      return fail("VPN addresses did not become ready within " + std::to_string(seconds) + " seconds.");
    }
    std::this_thread::sleep_for(opt.readyPoll);
  }
}

// The physical IPv4 default gateway: the lowest-metric default route of the main table that is
// not on the VPN adapter and has a next hop. Its interface is returned with it.
Result<std::pair<std::string, Link>> defaultGateway(const Link& adapter) {
  auto routes = ipJson({"-4", "route", "show", "table", "main", "exact", "0.0.0.0/0"});
  if (!routes) return fail(routes.error());
  const bj::object* best = nullptr;
  for (const auto& v : *routes) {
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type = text(o, "type");
    if (!type.empty() && type != "unicast") continue;
    const std::string gw = text(o, "gateway");
    if (gw.empty() || sameAddress(gw, "0.0.0.0") || text(o, "dev") == adapter.name) continue;
    if (!best || number(o, "metric") < number(*best, "metric")) best = &o;
  }
  if (!best) return fail("No usable IPv4 default gateway found.");
  auto link = linkByName(text(*best, "dev"));
  if (!link) return fail(link.error());
  return std::pair{text(*best, "gateway"), *link};
}

// ---- DNS -------------------------------------------------------------------------------------

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream s{std::string(line)};
  std::string w;
  while (s >> w) out.push_back(w);
  return out;
}

void splitFamilies(const std::vector<std::string>& servers, State& st) {
  DnsEntry v4{"IPv4", {}}, v6{"IPv6", {}};
  for (const auto& s : servers) (isV6(s) ? v6 : v4).servers.push_back(s);
  st.dns = {std::move(v4), std::move(v6)};
}

std::vector<std::string> resolvConfServers(const std::string& content) {
  std::vector<std::string> servers;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") servers.push_back(w[1]);
  }
  return servers;
}

// systemd-resolved manages name resolution when the resolver file leads to it.
bool resolvedManages(const LinuxNetworkOptions& opt) {
  if (!programAvailable("resolvectl") || ::access("/run/systemd/resolve", F_OK) != 0) return false;
  char target[4096];
  const ssize_t n = ::readlink(opt.resolvConf.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find("/run/systemd/resolve/") !=
                   std::string_view::npos) {
    return true;
  }
  auto content = readWholeFile(opt.resolvConf);
  if (!content || !*content) return false;
  for (const auto& s : resolvConfServers(**content)) {
    if (s == "127.0.0.53") return true;
  }
  return false;
}

// The words after "Link N (name):" of a resolvectl query about one link.
Result<std::vector<std::string>> resolvectlList(std::string_view what, const std::string& dev) {
  auto out = runCommand({"resolvectl", std::string(what), dev});
  if (!out) return fail(out.error());
  const auto colon = out->out.find("):");
  if (colon == std::string::npos) return std::vector<std::string>();
  return words(std::string_view(out->out).substr(colon + 2));
}

Status resolvectlSet(std::string_view what, const std::string& dev, const std::vector<std::string>& values) {
  std::vector<std::string> args = {"resolvectl", std::string(what), dev};
  if (values.empty()) {
    args.emplace_back("");  // an empty argument clears the list
  } else {
    args.insert(args.end(), values.begin(), values.end());
  }
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  return {};
}

// ---- set-up and restore ----------------------------------------------------------------------

Status restoreState(const State& st, const LinuxNetworkOptions& opt) {
  std::vector<std::string> failures;
  auto note = [&](const Status& s) {
    if (!s) failures.push_back(s.error().text());
  };
  auto adapterNow = linkByIndex(st.index);
  if (!adapterNow) failures.push_back(adapterNow.error().text());
  const bool adapterSame = adapterNow && *adapterNow && (*adapterNow)->name == st.guid;

  // 1. The catch-all routing domain (it lives on the adapter's link and goes with it).
  if (adapterSame) {
    for (const auto& name : st.nrptNames) {
      auto domains = resolvectlList("domain", st.guid);
      if (!domains) {
        failures.push_back(domains.error().text());
        continue;
      }
      auto it = std::find(domains->begin(), domains->end(), name);
      if (it == domains->end()) continue;
      domains->erase(it);
      note(resolvectlSet("domain", st.guid, *domains));
    }
  }
  // 2. Routes, each only on the interface that still is the one it was put on.
  for (const auto& r : st.routes) {
    auto link = linkByIndex(r.index);
    if (!link) {
      failures.push_back(link.error().text());
      continue;
    }
    if (!*link || (*link)->name != r.guid) continue;
    for (const auto metric : exactRoutes(r.prefix, r.guid, r.gateway)) {
      if (metric == r.metric) note(ipRun(routeArgs("del", r.prefix, r.guid, r.gateway, r.metric)));
    }
  }
  // 3. The adapter's own settings.
  if (adapterSame) {
    auto present = addressesOn(st.guid);
    if (!present) failures.push_back(present.error().text());
    for (const auto& a : st.addresses) {
      if (!present) break;
      const bool there = std::any_of(present->begin(), present->end(), [&](const AddressInfo& p) {
        return sameAddress(p.local, a.address) && p.prefix == a.prefix;
      });
      if (there) {
        note(ipRun({isV6(a.address) ? "-6" : "-4", "addr", "del", a.address + "/" + std::to_string(a.prefix), "dev",
                    st.guid}));
      }
    }
    if (st.dnsChanged && !st.resolvConf) {
      std::vector<std::string> servers;
      for (const auto& d : st.dns) servers.insert(servers.end(), d.servers.begin(), d.servers.end());
      note(resolvectlSet("dns", st.guid, servers));
    }
  }
  // The resolver file belongs to the whole system, not to the adapter: put back whatever became
  // of the adapter, unless someone else has written it since.
  if (st.dnsChanged && st.resolvConf) {
    const std::optional<std::string>& original = *st.resolvConf;
    auto now = readWholeFile(opt.resolvConf);
    if (!now) {
      failures.push_back(now.error().text());
    } else {
      // Part of a text: what an in-place write that was cut short leaves behind.
      auto partOf = [](const std::string& part, std::string_view whole) { return whole.starts_with(part); };
      const bool ours = *now && (partOf(**now, connectedResolvConf()) || (original && partOf(**now, *original)));
      if (original) {
        if (!*now || (ours && **now != *original)) note(replaceFile(opt.resolvConf, *original, 0644));
      } else if (ours) {
        note(removeFile(opt.resolvConf));
      }
    }
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return fail(joined);
}

// The first line of the resolver file while connected.
constexpr std::string_view kResolvConfMark = "# Written by T31 while the VPN is connected; restored on disconnect.\n";

Status configure(State& st, const Link& adapter, const std::vector<std::string>& prefixes,
                 const LinuxNetworkOptions& opt) {
  auto gateway = defaultGateway(adapter);
  if (!gateway) return fail(gateway.error());
  const auto& [gw, physical] = *gateway;

  std::vector<std::string> distinct;
  for (const auto& p : prefixes) {
    if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
  }
  for (const auto& p : distinct) {
    if (auto s = addRoute(st, p, physical, gw, kBypassMetric, opt); !s) return s;
  }

  if (auto s = addAddress(st, adapter, kVpnAddress4, kVpnPrefix4, opt); !s) return s;
  if (auto s = addAddress(st, adapter, kVpnAddress6, kVpnPrefix6, opt); !s) return s;
  if (auto s = waitReady(adapter, opt); !s) return s;

  const std::vector<std::string> resolvers = {std::string(kResolver1), std::string(kResolver2)};
  st.dnsChanged = true;
  if (auto saved = persist(st, opt); !saved) return saved;
  if (st.resolvConf) {
    // Replaced as a whole: a crash leaves the old file or the new one, never half of it.
    if (auto s = replaceFile(opt.resolvConf, connectedResolvConf(), 0644); !s) return s;
  } else {
    if (auto s = resolvectlSet("dns", adapter.name, resolvers); !s) return s;
    auto domains = resolvectlList("domain", adapter.name);
    if (!domains) return fail(domains.error());
    if (std::find(domains->begin(), domains->end(), kCatchAllDomain) == domains->end()) {
      domains->emplace_back(kCatchAllDomain);
      st.nrptNames.emplace_back(kCatchAllDomain);
      if (auto saved = persist(st, opt); !saved) return saved;
      if (auto s = resolvectlSet("domain", adapter.name, *domains); !s) return s;
    }
  }

  for (const char* p : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto s = addRoute(st, p, adapter, "0.0.0.0", kTunnelMetric, opt); !s) return s;
  }
  for (const char* p : {"::/1", "8000::/1"}) {
    if (auto s = addRoute(st, p, adapter, "::", kTunnelMetric, opt); !s) return s;
  }

  if (!st.resolvConf) {
    if (auto out = runCommand({"resolvectl", "flush-caches"}); !out) return fail(out.error());
  }
  return {};
}

}  // namespace

std::string connectedResolvConf() {
  std::string content(kResolvConfMark);
  for (const auto r : {kResolver1, kResolver2}) content += "nameserver " + std::string(r) + "\n";
  return content;
}

Result<std::string> initializeLinuxNetwork(std::string_view name, const std::vector<std::string>& prefixes,
                                           const LinuxNetworkOptions& opt) {
  constexpr std::string_view kPrefix = "Linux 网络配置失败: ";
  auto adapter = linkByName(name);
  if (!adapter) return fail(wrap(kPrefix, adapter.error()));

  State st;
  st.index = adapter->index;
  st.guid = adapter->name;
  if (resolvedManages(opt)) {
    auto servers = resolvectlList("dns", adapter->name);
    if (!servers) return fail(wrap(kPrefix, servers.error()));
    splitFamilies(*servers, st);
  } else {
    auto content = readWholeFile(opt.resolvConf);
    if (!content) return fail(wrap(kPrefix, content.error()));
    if (*content && (*content)->starts_with(kResolvConfMark)) {
      return fail(std::string(kPrefix) + opt.resolvConf +
                  " still holds the resolvers that an earlier T31 session wrote; put the system's own resolver "
                  "settings back first");
    }
    splitFamilies(*content ? resolvConfServers(**content) : std::vector<std::string>(), st);
    st.resolvConf = std::move(*content);
  }

  // The journal exists before the first change.
  if (auto saved = persist(st, opt); !saved) return fail(wrap(kPrefix, saved.error()));

  // From here on every failure undoes what the record holds.
  if (auto done = configure(st, *adapter, prefixes, opt); !done) {
    std::string message = done.error().text();
    if (auto undone = restoreState(st, opt); !undone) {
      // The journal stays, so the next start retries what the rollback left.
      message += "; rollback: " + undone.error().text();
    } else if (!opt.journal.empty()) {
      // Should the removal fail, the next start's recovery finds nothing left to undo.
      (void)removeFile(opt.journal);
    }
    return fail(Error(std::string(kPrefix) + message, done.error()));
  }
  return serialize(st);
}

Status restoreLinuxNetwork(const std::string& state, const LinuxNetworkOptions& opt) {
  auto st = parseState(state);
  if (!st) return fail(st.error());
  return restoreState(*st, opt);
}

Status checkLinuxStateRecord(const std::string& state) {
  if (auto common = checkStateRecord(state); !common) return common;
  if (auto st = parseState(state); !st) return fail(st.error());
  return {};
}

NetworkBackend systemNetworkBackend() {
  // One journal per network namespace, as the lock is one per namespace.
  const Result<std::string> path = networkJournalPath();
  LinuxNetworkOptions opt;
  if (path) opt.journal = *path;
  NetworkBackend b;
  b.initialize = [opt, path](std::string_view name, const std::vector<std::string>& prefixes) -> Result<std::string> {
    if (!path) return fail(wrap("Linux 网络配置失败: ", path.error()));
    return initializeLinuxNetwork(name, prefixes, opt);
  };
  b.restore = [opt](const std::string& state) { return restoreLinuxNetwork(state, opt); };
  b.journal = path ? *path : std::string();
  b.readJournal = [path]() -> Result<std::optional<std::string>> {
    if (!path) return fail(path.error());
    return readJournal(*path);
  };
  b.checkRecord = checkLinuxStateRecord;
  b.removeJournal = [path]() -> Status {
    if (!path) return fail(path.error());
    return removeFile(*path);
  };
  b.setJournalAside = [path]() -> Result<std::string> {
    if (!path) return fail(path.error());
    return setFileAside(*path);
  };
  return b;
}

}  // namespace t31::platform
