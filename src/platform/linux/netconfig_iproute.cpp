/*
 * Turns the ip command into typed queries and recorded changes. Queries go through ipJson, and
 * small field readers replace absent or mistyped fields with defaults, so one odd field does not
 * fail a whole query. Adding a route or an address follows one pattern: look for an existing
 * entry, append to the state record, persist it, run ip, and withdraw the entry if ip refuses.
 * waitReady polls for both plan addresses, so it can succeed only once they are on the link.
 */
#include "platform/linux/netconfig_iproute.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "platform/common/network_plan.hpp"
#include "platform/linux/netconfig_command.hpp"

namespace t31::platform::netconfig {

namespace bj = boost::json;
namespace ip = boost::asio::ip;

namespace {

Result<bj::array> ipJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  // Blank output counts as an empty list, because the JSON parser would reject it.
  if (out->out.find_first_not_of(" \t\r\n") == std::string::npos) return bj::array{};
  auto parsed = json::Parse(out->out);
  if (!parsed || !parsed->is_array()) return fail("ip returned output that is not a JSON list");
  return std::move(parsed->as_array());
}

std::string text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing or unconvertible value reads as 0, so a route listed without a metric has metric 0.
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

}  // namespace

Status ipRun(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  return {};
}

// Looks only for a colon, which works for "::/0" as well as for a plain address; nothing is
// validated.
bool isV6(std::string_view prefixOrAddress) { return prefixOrAddress.find(':') != std::string_view::npos; }

bool sameAddress(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const auto x = ip::make_address(std::string(a), ea);
  const auto y = ip::make_address(std::string(b), eb);
  // If either text does not parse, the comparison falls back to the exact strings.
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

// Lists the links and searches them, so a failed query stays distinct from an index that is gone.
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

std::vector<std::int64_t> exactRoutes(std::string_view prefix, const std::string& dev, std::string_view gateway) {
  std::vector<std::int64_t> metrics;
  auto routes = ipJson({isV6(prefix) ? "-6" : "-4", "route", "show", "table", "main", "exact", std::string(prefix),
                        "dev", dev});
  if (!routes) return metrics;
  // A route without a next hop has no gateway field; the unspecified address stands in, so it
  // matches what callers pass for on-link routes.
  const std::string_view none = isV6(prefix) ? "::" : "0.0.0.0";
  for (const auto& v : *routes) {
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type = text(o, "type");
    // A missing type is taken as unicast; routes of other types, such as blackhole, are not
    // matches.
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

Status addRoute(State& st, const std::string& prefix, const Link& link, const std::string& gateway,
                std::int64_t metric, const LinuxNetworkOptions& opt) {
  // The metric is not compared: a matching route with a different metric also counts as present
  // and stays unrecorded.
  if (!exactRoutes(prefix, link.name, gateway).empty()) return {};
  // Recording comes first, so a crash between the two steps can leave an entry for a route that
  // was not made, but not a new route without an entry.
  st.routes.push_back({prefix, link.index, link.name, gateway, metric});
  if (auto saved = persist(st, opt); !saved) {
    st.routes.pop_back();
    return saved;
  }
  if (auto added = ipRun(routeArgs("add", prefix, link.name, gateway, metric)); !added) {
    st.routes.pop_back();
    // If this second save fails, its error is returned in place of the one from ip.
    if (auto saved = persist(st, opt); !saved) return saved;
    // Someone else may have added it meanwhile: then it is theirs.
    if (!exactRoutes(prefix, link.name, gateway).empty()) return {};
    return added;
  }
  return {};
}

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
  // Same order as in addRoute: the entry is on disk before ip runs, and is withdrawn if ip fails.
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
      // Other addresses on the link are ignored, so their tentative state cannot delay the result.
      const bool is4 = sameAddress(a.local, plan::kAddress4), is6 = sameAddress(a.local, plan::kAddress6);
      if (!is4 && !is6) continue;
      // A failed duplicate check ends the wait at once, since further polling would not clear it.
      if (a.duplicate) return fail("VPN address conflict detected.");
      (is4 ? have4 : have6) = true;
      if (a.tentative) allReady = false;
    }
    if (have4 && have6 && allReady) return {};
    // The deadline is tested after a query, so even a zero timeout gets one full look at the link.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whole seconds only: a timeout of 1500 ms is reported as 1.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(opt.readyTimeout).count();
      return fail("VPN addresses did not become ready within " + std::to_string(seconds) + " seconds.");
    }
    std::this_thread::sleep_for(opt.readyPoll);
  }
}

Result<std::pair<std::string, Link>> defaultGateway(const Link& adapter) {
  auto routes = ipJson({"-4", "route", "show", "table", "main", "exact", "0.0.0.0/0"});
  if (!routes) return fail(routes.error());
  // Points into the routes array, which must stay alive and unchanged until the return.
  const bj::object* best = nullptr;
  for (const auto& v : *routes) {
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type = text(o, "type");
    if (!type.empty() && type != "unicast") continue;
    const std::string gw = text(o, "gateway");
    if (gw.empty() || sameAddress(gw, "0.0.0.0") || text(o, "dev") == adapter.name) continue;
    // The strict comparison keeps the first of equal metrics. Among metrics 100, 0 and 0, the
    // second route is chosen.
    if (!best || number(o, "metric") < number(*best, "metric")) best = &o;
  }
  if (!best) return fail("No usable IPv4 default gateway found.");
  auto link = linkByName(text(*best, "dev"));
  if (!link) return fail(link.error());
  return std::pair{text(*best, "gateway"), *link};
}

}  // namespace t31::platform::netconfig
