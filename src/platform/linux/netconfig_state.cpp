/*
 * Converts the state record to JSON text and back, and stores that text in the journal file. A
 * set-up calls persist before each step it records and hands the serialized record to its caller
 * at the end; a restore or a record check starts from parseState. The writer and the parser share
 * their key names and value forms, so a change to one needs the same change in the other.
 */
#include "platform/linux/netconfig_state.hpp"

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "platform/linux/netconfig_journal.hpp"

namespace t31::platform::netconfig {

namespace bj = boost::json;

namespace {

bj::array strings(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(bj::string_view(s));
  return a;
}

}  // namespace

// The JSON object keeps its keys in the order they are first assigned, so the order of these
// statements is the key order of the record.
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
  // Three cases stay distinct: no key when resolv.conf is not in use, null when there was no file,
  // and a string when there was one. Base64 is needed because a JSON string must be valid Unicode
  // and the file's bytes may not be.
  if (st.resolvConf) {
    if (*st.resolvConf) {
      o["ResolvConf"] = Base64Encode(**st.resolvConf);
    } else {
      o["ResolvConf"] = nullptr;
    }
  }
  return json::Serialize(o);
}

Status persist(const State& st, const LinuxNetworkOptions& opt) {
  if (opt.journal.empty()) return {};
  const auto slash = opt.journal.rfind('/');
  // For "/a/b/journal" the folder is "/a/b"; a bare file name or a file directly under "/" has no
  // folder to prepare.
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
  // A key that is absent, null or not an array gives nullptr, which leaves that list of the record
  // empty.
  auto array = [&](std::string_view key) -> const bj::array* {
    const bj::value* v = r.Find(key);
    return v && v->is_array() ? &v->as_array() : nullptr;
  };
  // Appends as it goes, so on false the output may hold part of the list; callers then give up the
  // whole record.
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
      // emplace fills the outer optional with an empty inner one; assigning std::nullopt would
      // clear the outer one and lose the resolv.conf mode.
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

}  // namespace t31::platform::netconfig
