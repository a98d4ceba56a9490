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
};

// Makes the changes for adapter `name` and the bypass prefixes and returns the state record as
// compact JSON. On failure everything recorded so far has been undone; the error reads
// "Linux 网络配置失败: <message>[; rollback: <restore's message>]".
Result<std::string> initializeLinuxNetwork(std::string_view name, const std::vector<std::string>& prefixes,
                                           const LinuxNetworkOptions& options = {});

// Undoes what the state record lists, going on after failures; the error joins every failure's
// message with "; ".
Status restoreLinuxNetwork(const std::string& state, const LinuxNetworkOptions& options = {});

}  // namespace t31::platform
