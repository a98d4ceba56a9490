#pragma once
// The Linux layer of the network configuration, on iproute2 (JSON output) and either
// systemd-resolved (when it manages the system's resolver) or /etc/resolv.conf.
//
// It keeps the state record of the Windows network script: the same keys in the same order, with
// the interface name in place of the interface GUID (it tells an index that was reused by another
// interface) and, in resolv.conf mode, one more key "ResolvConf" at the end holding the file's
// former bytes as Base64 (null when there was no file), so the restore can put them back exactly.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace t31::platform {

struct LinuxNetworkOptions {
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(20)};
  std::chrono::milliseconds readyPoll{200};
  std::string resolvConf = "/etc/resolv.conf";
  // The journal: when set, the state record is written there (atomically) before the first change
  // and before each further one, so that it always lists everything that may have been changed.
  // A failed set-up whose rollback succeeded removes it.
  std::string journal;
};

// The resolver file's content while connected (resolv.conf mode). Its first line marks it as ours.
std::string connectedResolvConf();

// Makes the changes for adapter `name` and the bypass prefixes and returns the state record as
// compact JSON. On failure everything recorded so far has been undone; the error reads
// "Linux 网络配置失败: <message>[; rollback: <restore's message>]". A resolver file that still
// holds what an earlier session wrote is refused before anything changes: it must never be taken
// as the original.
Result<std::string> initializeLinuxNetwork(std::string_view name, const std::vector<std::string>& prefixes,
                                           const LinuxNetworkOptions& options = {});

// Undoes what the state record lists, going on after failures; the error joins every failure's
// message with "; ". Running it again after it was interrupted finishes the job. The resolver
// file is put back only while it holds what the set-up wrote (or part of that, or part of the
// original after an interrupted restore): a file that someone else has replaced since is theirs.
Status restoreLinuxNetwork(const std::string& state, const LinuxNetworkOptions& options = {});

// Whether `state` is a state record of this layer that the restore can act on.
Status checkLinuxStateRecord(const std::string& state);

}  // namespace t31::platform
