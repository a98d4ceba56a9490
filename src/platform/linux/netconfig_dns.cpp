/*
 * Translates between server lists, resolver file text and resolvectl calls, and decides whether
 * systemd-resolved is in charge. The query and the setter both go through runCommand, so a failing
 * resolvectl reaches the caller as an error. The family split changes the state record in memory
 * only; saving it is left to the caller.
 */
#include "platform/linux/netconfig_dns.hpp"

#include <unistd.h>

#include <sstream>

#include "platform/linux/netconfig_command.hpp"
#include "platform/linux/netconfig_iproute.hpp"
#include "platform/linux/netconfig_journal.hpp"

namespace t31::platform::netconfig {

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream s{std::string(line)};
  std::string w;
  while (s >> w) out.push_back(w);
  return out;
}

}  // namespace

void splitFamilies(const std::vector<std::string>& servers, State& st) {
  // Both entries are stored, IPv4 first, even when one has no servers; earlier entries are
  // replaced.
  DnsEntry v4{"IPv4", {}}, v6{"IPv6", {}};
  for (const auto& s : servers) (isV6(s) ? v6 : v4).servers.push_back(s);
  st.dns = {std::move(v4), std::move(v6)};
}

std::vector<std::string> resolvConfServers(const std::string& content) {
  std::vector<std::string> servers;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") servers.push_back(w[1]);
  }
  return servers;
}

bool resolvedManages(const LinuxNetworkOptions& opt) {
  if (!programAvailable("resolvectl") || ::access("/run/systemd/resolve", F_OK) != 0) return false;
  char target[4096];
  // readlink fails on a regular file, which leads to the content check below. It adds no
  // terminator, so the length n bounds the view.
  const ssize_t n = ::readlink(opt.resolvConf.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find("/run/systemd/resolve/") !=
                   std::string_view::npos) {
    return true;
  }
  auto content = readWholeFile(opt.resolvConf);
  if (!content || !*content) return false;
  for (const auto& s : resolvConfServers(**content)) {
    if (s == "127.0.0.53") return true;
  }
  return false;
}

Result<std::vector<std::string>> resolvectlList(std::string_view what, const std::string& dev) {
  auto out = runCommand({"resolvectl", std::string(what), dev});
  if (!out) return fail(out.error());
  const auto colon = out->out.find("):");
  if (colon == std::string::npos) return std::vector<std::string>();
  return words(std::string_view(out->out).substr(colon + 2));
}

Status resolvectlSet(std::string_view what, const std::string& dev, const std::vector<std::string>& values) {
  std::vector<std::string> args = {"resolvectl", std::string(what), dev};
  if (values.empty()) {
    args.emplace_back("");  // an empty argument clears the list
  } else {
    args.insert(args.end(), values.begin(), values.end());
  }
  auto out = runCommand(args);
  if (!out) return fail(out.error());
  return {};
}

}  // namespace t31::platform::netconfig
