// The Linux layer of the network configuration: the set-up and the restore, step by step, over
// the state record (netconfig_state), iproute2 (netconfig_iproute) and name resolution
// (netconfig_dns). They follow the Windows network script: nothing that existed before is changed
// or recorded, every change is recorded before the next one starts, and a failure part-way undoes
// exactly what the record holds. With a journal, each change is written to it before it is made,
// so that a process killed at any point leaves a record that lists everything it may have changed
// (undoing a change that was never made finds nothing to undo).
#include "platform/linux/netconfig_linux.hpp"

#include <algorithm>
#include <optional>

#include "platform/common/netconfig_backend.hpp"
#include "platform/common/network_plan.hpp"
#include "platform/linux/netconfig_command.hpp"
#include "platform/linux/netconfig_dns.hpp"
#include "platform/linux/netconfig_iproute.hpp"
#include "platform/linux/netconfig_journal.hpp"
#include "platform/linux/netconfig_state.hpp"

namespace t31::platform {

using namespace netconfig;

namespace {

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
    if (auto s = addRoute(st, p, physical, gw, plan::kBypassMetric, opt); !s) return s;
  }

  if (auto s = addAddress(st, adapter, plan::kAddress4, plan::kPrefix4, opt); !s) return s;
  if (auto s = addAddress(st, adapter, plan::kAddress6, plan::kPrefix6, opt); !s) return s;
  if (auto s = waitReady(adapter, opt); !s) return s;

  const std::vector<std::string> resolvers(plan::kResolvers.begin(), plan::kResolvers.end());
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

  for (const auto p : plan::kHalfRoutes4) {
    if (auto s = addRoute(st, std::string(p), adapter, "0.0.0.0", plan::kTunnelMetric, opt); !s) return s;
  }
  for (const auto p : plan::kHalfRoutes6) {
    if (auto s = addRoute(st, std::string(p), adapter, "::", plan::kTunnelMetric, opt); !s) return s;
  }

  if (!st.resolvConf) {
    if (auto out = runCommand({"resolvectl", "flush-caches"}); !out) return fail(out.error());
  }
  return {};
}

}  // namespace

std::string connectedResolvConf() {
  std::string content(kResolvConfMark);
  for (const auto r : plan::kResolvers) content += "nameserver " + std::string(r) + "\n";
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
