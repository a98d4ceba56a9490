#pragma once
// Composition of the Windows network script's calls. Portable, so that the exact texts handed to
// Windows PowerShell can be checked anywhere.
#include <string>
#include <string_view>
#include <vector>

namespace t31::platform {

// The network script: the plan's values as $T31Plan (planScript), then the script's own text
// (network.ps1 beside this header, embedded at build time).
extern const std::string_view windowsRoutes;

// The text of network.ps1 as embedded.
std::string_view networkScriptSource();

// The network plan (network_plan.hpp) as one PowerShell statement that sets $T31Plan.
std::string planScript();

// Put before every script that runs: every error terminates, output is UTF-8, and no progress
// display is drawn (Windows PowerShell would otherwise render it into the redirected streams).
inline constexpr std::string_view kScriptPrefix =
    "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); ";

// Put at the start of every script that elevated Windows PowerShell runs: the module path becomes
// the system's module folder alone ($PSHOME\Modules), so that no module in the user's own folders
// (the inherited PSModulePath lists them first) is ever loaded in place of the system's, and
// `modules` are imported from there by full path.
std::string modulePrelude(const std::vector<std::string_view>& modules);

// The modules of the network script: the core ones and those of the network cmdlets.
extern const std::vector<std::string_view> kNetworkModules;

// A PowerShell single-quoted string literal holding `text` verbatim.
std::string quote(std::string_view text);

// The arguments after the program name for running one script in Windows PowerShell.
std::vector<std::string> psArguments(std::string_view script);

// The set-up: the network script, then its initialisation for adapter `name` and the bypass
// prefixes; with a `journal`, the file that the script keeps its state record in as it goes.
std::string setupScript(std::string_view name, const std::vector<std::string>& prefixes, std::string_view journal = {});

// The clean-up: the network script, then its restore of the state record `state` (carried as
// Base64, so nothing in it is read as script).
std::string cleanupScript(std::string_view state);

}  // namespace t31::platform
