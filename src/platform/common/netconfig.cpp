// The portable part of the network configuration: checks of the bypass addresses, the state
// record's validity, the cleanup that reports a failed restore, and the recovery from a journal.
#include <iostream>
#include <memory>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "platform/common/netconfig_backend.hpp"

namespace t31::platform {

namespace {

// Keeps one report a single line, whatever the layer's message holds.
std::string oneLine(std::string text) {
  // CR and LF each become one space, so "a\r\nb\r\n" turns into "a  b" once the trailing spaces
  // are dropped. Text made only of line ends comes out empty.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

Result<NetworkCleanup> configureRoutesWith(const NetworkBackend& backend, std::string_view name,
                                           std::span<const boost::asio::ip::address> ips, std::ostream& report) {
  // One "/32" host prefix per address, in input order and with duplicates kept. The loop finishes
  // before the backend is called, so a rejected address returns while nothing has been changed
  // yet.
  std::vector<std::string> prefixes;
  prefixes.reserve(ips.size());
  for (const auto& ip : ips) {
    boost::asio::ip::address_v4 v4;
    if (ip.is_v4()) {
      v4 = ip.to_v4();
    } else if (ip.to_v6().is_v4_mapped()) {
      // An IPv4 address can arrive wrapped as ::ffff:a.b.c.d; it is unwrapped to a.b.c.d here. Any
      // other IPv6 address fails the whole call rather than being skipped.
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

  // The text may be moved out only now, after the parse above has read it. The shared pointer lets
  // copies of the cleanup use one immutable record.
  auto record = std::make_shared<const std::string>(std::move(*state));
  // The callbacks are copied out because the cleanup outlives `backend`: configureRoutes passes a
  // temporary that is gone when it returns. The stream is kept by address only, so `report` must
  // live until the cleanup has run.
  auto restore = backend.restore;
  auto removeJournal = backend.removeJournal;
  std::ostream* out = &report;
  return NetworkCleanup([record, restore, removeJournal, out] {
    if (auto done = restore(*record); !done) {
      // The journal stays: the next start retries what is left.
      *out << oneLine(done.error().text()) << '\n' << std::flush;
      return;
    }
    // A layer without a journal leaves this function empty, and calling an empty std::function
    // throws.
    if (removeJournal) {
      if (auto removed = removeJournal(); !removed) *out << oneLine(removed.error().text()) << '\n' << std::flush;
    }
  });
}

// Checks shape only: required keys, their types and the entries of each array. Unknown keys pass
// and values are not range-checked. The error names the failing key, so a missing Guid gives
// "invalid state record: Guid".
Status checkStateRecord(const std::string& state) {
  namespace bj = boost::json;
  auto invalid = [](std::string_view what) { return fail("invalid state record: " + std::string(what)); };
  auto parsed = json::Parse(state);
  if (!parsed) return invalid("not JSON");
  if (!parsed->is_object()) return invalid("not an object");
  const bj::object& o = parsed->as_object();
  auto has = [](const bj::object& obj, std::string_view key, bj::kind kind) {
    const bj::value* v = obj.if_contains(key);
    if (!v) return false;
    // Boost.JSON stores an integer too large for int64 as uint64, so both count as integers. A
    // number written as 1.0 is a double and fails.
    if (kind == bj::kind::int64) return v->is_int64() || v->is_uint64();
    return v->kind() == kind;
  };
  // Call only after the key is known to hold an array, because at() and as_array() throw
  // otherwise. An empty array passes.
  auto entries = [&](std::string_view key, std::initializer_list<std::pair<std::string_view, bj::kind>> fields) {
    for (const auto& e : o.at(key).as_array()) {
      if (!e.is_object()) return false;
      for (const auto& [field, kind] : fields) {
        if (!has(e.as_object(), field, kind)) return false;
      }
    }
    return true;
  };
  // This pass over the top-level keys must come first, since everything below indexes them without
  // checking again.
  for (const auto& [key, kind] : {std::pair{"Index", bj::kind::int64}, {"Guid", bj::kind::string},
                                  {"Routes", bj::kind::array}, {"Addresses", bj::kind::array},
                                  {"NrptNames", bj::kind::array}, {"Dns", bj::kind::array},
                                  {"DnsChanged", bj::kind::bool_}, {"Dhcp", bj::kind::string},
                                  {"DhcpChanged", bj::kind::bool_}}) {
    if (!has(o, key, kind)) return invalid(key);
  }
  if (!entries("Routes", {{"Prefix", bj::kind::string}, {"Index", bj::kind::int64}, {"Guid", bj::kind::string},
                          {"Gateway", bj::kind::string}, {"Metric", bj::kind::int64}})) {
    return invalid("Routes");
  }
  if (!entries("Addresses", {{"Address", bj::kind::string}, {"Prefix", bj::kind::int64}})) return invalid("Addresses");
  if (!entries("Dns", {{"Family", bj::kind::string}, {"Servers", bj::kind::array}})) return invalid("Dns");
  // The entries check has proved that each Dns element is an object with a Servers array, but not
  // what the array holds. One non-string server rejects the record.
  for (const auto& d : o.at("Dns").as_array()) {
    for (const auto& server : d.at("Servers").as_array()) {
      if (!server.is_string()) return invalid("Dns");
    }
  }
  for (const auto& name : o.at("NrptNames").as_array()) {
    if (!name.is_string()) return invalid("NrptNames");
  }
  return {};
}

Status recoverNetworkWith(const NetworkBackend& backend, std::ostream& report) {
  if (!backend.readJournal) return {};
  auto text = backend.readJournal();
  if (!text) return fail(wrap("无法读取网络配置日志: ", text.error()));
  // The outer Result tells whether reading worked, the inner optional whether a journal exists.
  // With none there is nothing to undo, and nothing is reported.
  if (!*text) return {};
  if (auto usable = backend.checkRecord(**text); !usable) {
    // Never applied blindly: what it would undo is unknown.
    auto aside = backend.setJournalAside();
    if (!aside) return fail(wrap("无法移开无法解析的网络配置日志: ", aside.error()));
    report << kUnreadableJournalPrefix << *aside << '\n' << std::flush;
    return {};
  }
  // Returning here skips the removal below, so the record survives for another attempt. The
  // original error is passed along beside the flattened text.
  if (auto done = backend.restore(**text); !done) {
    return fail(Error("无法撤销上次会话留下的网络配置（日志保留在 " + backend.journal + "）: " + oneLine(done.error().text()),
                      done.error()));
  }
  // The journal goes only after a successful restore. If removal fails, the call fails although
  // the network is already restored, and the next recovery finds the same record again.
  if (auto removed = backend.removeJournal(); !removed) return fail(wrap("无法删除网络配置日志: ", removed.error()));
  report << kRecoveredText << '\n' << std::flush;
  return {};
}

Result<NetworkCleanup> configureRoutes(std::string_view name, std::span<const boost::asio::ip::address> ips) {
  return configureRoutesWith(systemNetworkBackend(), name, ips, std::cout);
}

Status recoverNetwork() { return recoverNetworkWith(systemNetworkBackend(), std::cout); }

}  // namespace t31::platform
