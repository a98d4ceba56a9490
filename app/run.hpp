#pragma once
// The console face: one run of the command line.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace t31 {

// Runs the console face with the arguments after the program name. Returns the exit status of a
// run that ends without an error of its own: 0 (also for a help request) or 2 for a flag the
// parser rejects, which has written why and the usage listing to standard error. Any other failure
// is returned as the error, whose text the final error line shows (status 1). Everything the run
// obtained is released before it returns.
Result<int> run(const std::vector<std::string>& args);

}  // namespace t31
