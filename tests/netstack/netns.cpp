/*
 * Manages a network namespace through the ip command and setns. Creation adds it and brings its
 * loopback up; destruction leaves it first, then deletes it. Entering switches only the calling
 * thread, so leaving and destroying belong on that same thread. Shell commands run in child
 * processes that join the namespace by name, whether or not the caller has entered it.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace t31::testing {

namespace {
std::string quote(const std::string& s) {
  // Nothing can be escaped between single quotes, so a quote closes the string, adds an escaped
  // one and reopens it: a'b becomes 'a'\''b'.
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}
}  // namespace

Result<std::unique_ptr<Netns>> Netns::Create() {
  if (::geteuid() != 0) return fail("network namespaces need root");
  static std::atomic<int> counter{0};
  std::string name = "t31test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::string cmd = "ip netns add " + name + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return fail("ip netns add " + name + " failed");
  // Owned from here on, so the failure return below also deletes the namespace.
  auto ns = std::unique_ptr<Netns>(new Netns(name));
  if (ns->Sh("ip link set lo up") != 0) return fail("cannot configure namespace " + name);
  return ns;
}

Netns::~Netns() {
  Leave();
  std::string cmd = "ip netns del " + name_ + " >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

Status Netns::Enter() {
  // Recorded once: a repeated Enter must not take the test namespace for home.
  if (home_ < 0) home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return fail("cannot open own network namespace");
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open namespace " + name_);
  int r = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (r != 0) return fail("setns failed");
  return {};
}

void Netns::Leave() {
  if (home_ < 0) return;
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
  home_ = -1;
}

int Netns::Sh(const std::string& command) const {
  std::string cmd = "ip netns exec " + name_ + " sh -c " + quote(command);
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Netns::Output(const std::string& command) const {
  std::string cmd = "ip netns exec " + name_ + " sh -c " + quote(command);
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace t31::testing
