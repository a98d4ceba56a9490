#pragma once
// The console face: one run of the command line, returning one error value.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace t31 {

// Runs the console face with the arguments after the program name. A flag error or a help
// request ends the process inside (status 2 or 0), as the flag parser's contract says.
Status run(const std::vector<std::string>& args);

struct AccountStatus;
// Writes the concurrency line of an account: active relays (or "--") and the limit.
void printConcurrency(const AccountStatus& a);

}  // namespace t31
