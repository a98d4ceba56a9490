// Runs the Linux network configuration for the namespace tests. It is started only through
// `ip netns exec <namespace>` with T31_NETCONFIG_NETNS=<namespace>, and refuses to run unless it
// really is inside that named namespace, so the machine's own routes, addresses and resolver are
// never touched.
//
//   netconfig_helper init <adapter> <ready-timeout-ms> <prefix>...   prints the state record
//   netconfig_helper restore                                         state record on stdin
//   netconfig_helper configure <adapter> <address>...                configureRoutes, then cleanup
//
// init and restore take the journal and the resolver file from T31_NETCONFIG_JOURNAL and
// T31_NETCONFIG_RESOLV when those are set (no journal, /etc/resolv.conf otherwise).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/netconfig_linux.hpp"
#include "platform/netconfig.hpp"

namespace {

bool inTestNamespace() {
  const char* name = std::getenv("T31_NETCONFIG_NETNS");
  if (!name || !*name || std::string(name).find('/') != std::string::npos) return false;
  struct stat self {}, named {};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(("/run/netns/" + std::string(name)).c_str(), &named) != 0) {
    return false;
  }
  return self.st_ino == named.st_ino && self.st_dev == named.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace t31::platform;
  if (!inTestNamespace()) {
    std::cerr << "netconfig_helper: refusing to run outside a test network namespace\n";
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  LinuxNetworkOptions opt;
  if (const char* journal = std::getenv("T31_NETCONFIG_JOURNAL")) opt.journal = journal;
  if (const char* resolv = std::getenv("T31_NETCONFIG_RESOLV")) opt.resolvConf = resolv;
  if (args.size() >= 3 && args[0] == "init") {
    opt.readyTimeout = std::chrono::milliseconds(std::stoll(args[2]));
    opt.readyPoll = std::chrono::milliseconds(50);
    auto state = initializeLinuxNetwork(args[1], {args.begin() + 3, args.end()}, opt);
    std::cout << (state ? *state : state.error().text());
    return state ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == "restore") {
    const std::string state{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto done = restoreLinuxNetwork(state, opt);
    if (!done) std::cout << done.error().text();
    return done ? 0 : 1;
  }
  if (args.size() >= 2 && args[0] == "configure") {
    std::vector<boost::asio::ip::address> ips;
    for (auto it = args.begin() + 2; it != args.end(); ++it) ips.push_back(boost::asio::ip::make_address(*it));
    auto cleanup = configureRoutes(args[1], ips);
    if (!cleanup) {
      std::cout << cleanup.error().text();
      return 1;
    }
    std::cout << "configured\n" << std::flush;
    (*cleanup)();
    return 0;
  }
  std::cerr << "usage: netconfig_helper init|restore|configure ...\n";
  return 2;
}
