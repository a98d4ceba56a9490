#pragma once
// The Windows layer of the network configuration: the network script run in Windows PowerShell.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31::platform {

// Runs one script (after the script prefix) in Windows PowerShell with its window hidden; returns
// standard output and standard error together, in the order written. Fails with
// "Windows 网络配置失败: %s" and the collected output when it cannot start or ends with a
// non-zero status.
Result<std::string> psOutput(std::string_view script);

}  // namespace t31::platform
