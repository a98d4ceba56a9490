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
  bool holdStdin = false;  // keep stdin open (after `input`) until the child exits
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// A child that runs in the background with its standard output and error going to files; it is
// killed (SIGTERM, then SIGKILL) when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A child whose standard input is a terminal of its own (the slave side of a new pseudo-terminal,
// which is also its controlling terminal), with standard output and error going to files. Keys
// typed with Type() arrive as from a keyboard: Ctrl+C ("\x03") makes the terminal send SIGINT to
// the child. The child is killed when the object goes away.
class TerminalProcess {
 public:
  TerminalProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
                  const std::string& errFile);
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  void Type(const std::string& keys);
  // The exit status (or 128 + signal) once the child has ended, or nullopt after `timeout` (the
  // child is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The terminal's local mode flags (ECHO, ICANON, ...) as the child left them.
  unsigned LocalModes() const;

 private:
  int pid_ = -1, master_ = -1, slave_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Waits until the file holds `text`, up to `timeout`.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

// The path of a program built in this build tree (e.g. "app/t31").
std::string BuiltProgram(const std::string& relative);

}  // namespace t31::test
