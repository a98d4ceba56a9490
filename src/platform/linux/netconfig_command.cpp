#include "platform/linux/netconfig_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/linux/unique_fd.hpp"

extern char** environ;

namespace t31::platform {

namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The folders of the system's programs. The commands run as root, so the PATH inherited from
// whoever started the program never chooses which "ip" or "resolvectl" runs.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The absolute path of `program` in kSystemPath; empty when it is in none of those folders.
std::string systemProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::stringstream dirs(kSystemPath);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// This process's environment with PATH set to kSystemPath, for the commands and what they start.
std::vector<std::string> commandEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("PATH=") + kSystemPath);
  return env;
}

}  // namespace

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("empty command");
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(commandLine(argv) + ": pipe: " + std::strerror(errno));
  UniqueFd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(commandLine(argv) + ": pipe: " + std::strerror(errno));
  UniqueFd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  const std::string program = systemProgram(argv[0]);
  if (program.empty()) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(commandLine(argv) + ": " + std::strerror(ENOENT));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = commandEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(commandLine(argv) + ": " + std::strerror(rc));
  outWrite.reset();
  errWrite.reset();

  CommandOutput result;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = trimmed(result.err.empty() ? result.out : result.err);
    if (why.empty()) {
      why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return fail(commandLine(argv) + ": " + why);
  }
  return result;
}

bool programAvailable(const std::string& program) { return !systemProgram(program).empty(); }

}  // namespace t31::platform
