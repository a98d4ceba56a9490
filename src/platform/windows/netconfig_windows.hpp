#pragma once
// The Windows layer of the network configuration: the network script run in Windows PowerShell.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31::platform {

// How long one run of Windows PowerShell may take (the set-up's readiness wait alone takes up to
// 20 s).
inline constexpr std::chrono::milliseconds kPowerShellTimeout = std::chrono::minutes(3);

// Runs one script (after the script prefix) in Windows PowerShell with its window hidden and
// returns its standard output. Standard error is collected apart, so a warning never mixes with
// the result. Fails with "Windows 网络配置失败: %s" when it cannot start, ends with a non-zero
// status (the text: standard output, then standard error, untrimmed) or runs longer than
// kPowerShellTimeout (then it is stopped, with everything it started).
Result<std::string> psOutput(std::string_view script);

// The same with another program in the place of Windows PowerShell and another time bound.
Result<std::string> psOutputWith(const std::wstring& program, std::string_view script, std::chrono::milliseconds timeout);

// The folder of the journal, %ProgramData%\T31, made with its security when missing: owned by the
// Administrators group; full access for administrators and the system (inherited by the files
// in it), listing only for users. A folder that someone else made beforehand is taken over and a
// journal in it deleted unread. Returns the folder.
Result<std::wstring> prepareNetworkJournalFolder();

}  // namespace t31::platform
