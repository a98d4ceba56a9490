#include "platform/windows/linux_testable/network_script.hpp"

#include "base/base64.hpp"
#include "platform/common/network_plan.hpp"

namespace t31::platform {

namespace {

template <std::size_t N>
std::string quotedList(const std::array<std::string_view, N>& items) {
  std::string out = "@(";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    out += quote(items[i]);
  }
  return out + ')';
}

}  // namespace

std::string planScript() {
  using namespace plan;
  return "$T31Plan = @{ Address4 = " + quote(kAddress4) + "; Prefix4 = " + std::to_string(kPrefix4) +
         "; Address6 = " + quote(kAddress6) + "; Prefix6 = " + std::to_string(kPrefix6) +
         "; Resolvers = " + quotedList(kResolvers) + "; HalfRoutes4 = " + quotedList(kHalfRoutes4) +
         "; HalfRoutes6 = " + quotedList(kHalfRoutes6) + "; TunnelMetric = " + std::to_string(kTunnelMetric) +
         "; BypassMetric = " + std::to_string(kBypassMetric) + " }\n";
}

const std::string_view windowsRoutes = [] {
  static const std::string text = planScript() + std::string(networkScriptSource());
  return std::string_view(text);
}();

std::string quote(std::string_view text) {
  // PowerShell ends a single-quoted string at any of the single-quote characters, the typographic
  // ones (U+2018..U+201B) included; each is doubled so that it stays literal text.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        out.append(text.substr(i, 3));
        out.append(text.substr(i, 3));
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

const std::vector<std::string_view> kNetworkModules = {"Microsoft.PowerShell.Management", "Microsoft.PowerShell.Utility",
                                                       "NetTCPIP", "NetAdapter", "DnsClient"};

std::string modulePrelude(const std::vector<std::string_view>& modules) {
  std::string s = "$env:PSModulePath=[System.IO.Path]::Combine($PSHOME,'Modules'); ";
  for (std::string_view m : modules) {
    s += "Import-Module -Name ([System.IO.Path]::Combine($PSHOME,'Modules'," + quote(m) + ")) -ErrorAction Stop; ";
  }
  return s;
}

std::vector<std::string> psArguments(std::string_view script) {
  std::string command(kScriptPrefix);
  command += script;
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)};
}

std::string setupScript(std::string_view name, const std::vector<std::string>& prefixes, std::string_view journal) {
  std::string s(windowsRoutes);
  s += "\nInitialize-T31Network ";
  s += quote(name);
  s += " @(";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) s += ',';
    s += quote(prefixes[i]);
  }
  s += ')';
  if (!journal.empty()) {
    s += " -JournalPath ";
    s += quote(journal);
  }
  return s;
}

std::string cleanupScript(std::string_view state) {
  std::string s(windowsRoutes);
  s += "\n$state=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  s += Base64Encode(state);
  s += "')) | ConvertFrom-Json; Restore-T31Network $state";
  return s;
}

}  // namespace t31::platform
