#pragma once
// Runs a system command for the network configuration. Arguments go to the program as a vector,
// never through a shell, so names and addresses are never read as command syntax.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace t31::platform {

struct CommandOutput {
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] - by its absolute path in /usr/sbin, /usr/bin, /sbin or /bin, never through the
// inherited PATH, and with PATH set to those folders - with stdin from /dev/null. Fails when it cannot start or ends
// with a non-zero status; the error reads "<command line>: <its standard error, trimmed>".
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

// True when `program` is found in those folders.
bool programAvailable(const std::string& program);

}  // namespace t31::platform
