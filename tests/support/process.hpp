#pragma once
// Runs a program as a child process for process-level tests: arguments as a vector (no shell),
// optional text on its standard input, standard output and error collected separately.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace t31::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct ProcessOptions {
  std::optional<std::string> input;       // written to stdin, then stdin is closed; nullopt: /dev/null
  std::vector<std::string> env;           // extra NAME=value entries
  std::chrono::milliseconds timeout{60000};  // the child is killed after this
  std::string cwd;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// The path of a program built in this build tree (e.g. "app/t31").
std::string BuiltProgram(const std::string& relative);

}  // namespace t31::test
