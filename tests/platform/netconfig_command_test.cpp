// The Linux network commands run as root: a program of the same name earlier in the inherited PATH
// is never the one that runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/netconfig_command.hpp"

namespace t31::platform {
namespace {

// Puts a folder first on PATH that holds two executables printing "planted", then runs commands.
// `ip` may also exist in a system folder, so its output tells which copy ran; the other name is
// made up, so finding it would mean that PATH was followed.
TEST(NetworkCommands, RunFromTheSystemFoldersWhateverPathSays) {
  const auto dir = std::filesystem::temp_directory_path() / ("t31-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"ip", "t31-planted-only"}) {
    const auto file = dir / name;
    std::ofstream(file) << "#!/bin/sh\necho planted\n";
    ::chmod(file.c_str(), 0755);
  }
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const char* saved = std::getenv("PATH");
  const std::string before = saved ? saved : "";
  ::setenv("PATH", (dir.string() + ":" + before).c_str(), 1);
  // The results are gathered first and checked after PATH is put back, so a failing assertion or
  // the skip below cannot leave the changed PATH to later tests.
  auto ip = runCommand({"ip", "-V"});
  auto env = runCommand({"env"});
  const bool plantedFound = programAvailable("t31-planted-only");
  auto planted = runCommand({"t31-planted-only"});
  ::setenv("PATH", before.c_str(), 1);
  std::filesystem::remove_all(dir);

  if (!ip) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "install iproute2 (ip): " << ip.error().text();
    GTEST_SKIP() << "iproute2 is not installed: " << ip.error().text();
  }
  EXPECT_EQ(ip->out.find("planted"), std::string::npos) << ip->out;
  ASSERT_TRUE(env) << env.error().text();
  // The newline put in front lets the pattern match a PATH on the first line too, while a variable
  // whose name just ends in PATH does not match.
  EXPECT_NE(("\n" + env->out).find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env->out;
  EXPECT_FALSE(plantedFound);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().text(), "t31-planted-only: No such file or directory");
}

}  // namespace
}  // namespace t31::platform
