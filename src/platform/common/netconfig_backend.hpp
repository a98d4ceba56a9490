#pragma once
// The seam between the portable part of the network configuration and the platform layer that
// makes the changes. The layer returns the state record as text; the portable part checks it and
// hands it back to the layer's restore.
//
// The journal: the layer writes the state record to a file only administrators can write before
// its first change and again before each further change, so that a process that dies while the
// network is configured (a kill, a crash, a power cut) leaves behind what is needed to undo it.
// A clean restore removes it; the next start that takes the lock restores what it lists.
#include <functional>
#include <iosfwd>
#include <optional>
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

  // The journal; all empty when the layer keeps none. `journal` names it in messages.
  std::string journal;
  // Its text, or nullopt when there is none.
  std::function<Result<std::optional<std::string>>()> readJournal;
  // Whether a text is a state record that `restore` can act on.
  std::function<Status(const std::string& state)> checkRecord;
  std::function<Status()> removeJournal;
  // Moves an unusable journal out of the way; returns its new name.
  std::function<Result<std::string>()> setJournalAside;
};

// The layer of the platform this is built for.
NetworkBackend systemNetworkBackend();

// configureRoutes over any layer; a failed restore is written as one line to `report`. A clean
// restore removes the journal; a failed one keeps it for the next start.
Result<NetworkCleanup> configureRoutesWith(const NetworkBackend& backend, std::string_view name,
                                           std::span<const boost::asio::ip::address> ips, std::ostream& report);

// recoverNetwork over any layer, its one line written to `report`.
Status recoverNetworkWith(const NetworkBackend& backend, std::ostream& report);

// The structure every state record has (keys, value types, entries), whichever layer wrote it.
Status checkStateRecord(const std::string& state);

// The lines recoverNetwork prints.
inline constexpr std::string_view kRecoveredText = "上次会话未正常结束：已撤销它留下的网络配置（路由、地址和 DNS 已恢复）";
inline constexpr std::string_view kUnreadableJournalPrefix = "网络配置日志无法解析，未应用，已移至 ";

}  // namespace t31::platform
