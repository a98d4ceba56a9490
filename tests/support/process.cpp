/*
 * Starts child programs by fork and exec and reports how they ended, for tests that need a real
 * process. RunProcess feeds and drains one child through pipes until it finishes, while the two
 * classes leave a child running with its output in files, which WaitForText can poll meanwhile. A
 * child that fails to enter its directory or terminal ends with 126, one that fails to exec with
 * 127, and a death by signal is reported as 128 plus the signal number. The classes test pid_
 * before signalling, since it is positive only if a child was started.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace t31::test {

namespace {

// In a forked child: standard output and error to the two files, then the program; never returns.
[[noreturn]] void execWithOutput(const std::vector<std::string>& argv, const std::string& outFile,
                                 const std::string& errFile) {
  int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  execv(a[0], a.data());
  // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(127);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile,
                                     const std::string& errFile) {
  pid_ = fork();
  if (pid_ == 0) {
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    execWithOutput(argv, outFile, errFile);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
  // reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

TerminalProcess::TerminalProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& outFile, const std::string& errFile) {
  // O_NOCTTY keeps the test from taking the new terminal as its own, and O_CLOEXEC keeps the
  // master out of the child's program.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  std::string slaveName = ptsname(master_);
  // Held open here too, so that the terminal and its modes outlive the child.
  slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Only a session leader without a controlling terminal can take one, so setsid must come
    // before TIOCSCTTY.
    setsid();
    int t = open(slaveName.c_str(), O_RDWR);  // the session's controlling terminal
    if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(t, 0);
    // putenv keeps the pointer instead of copying; env outlives its use because the child never
    // returns from this constructor. execv then passes on the changed environment.
    for (const auto& x : env) putenv(const_cast<char*>(x.c_str()));
    execWithOutput(argv, outFile, errFile);
  }
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void TerminalProcess::Type(const std::string& keys) {
  [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size());
}

std::optional<int> TerminalProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  char drain[4096];
  for (;;) {
    // What the child echoes to the terminal is read away, so that it never blocks on it.
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(master_, drain, sizeof drain) > 0) {
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // -1 marks the child as reaped: the destructor then sends no signal to a pid that may have
      // been reused, and a second Wait returns nullopt.
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    usleep(20000);
  }
}

unsigned TerminalProcess::LocalModes() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return 0;
  return unsigned(t.c_lflag);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

std::string BuiltProgram(const std::string& relative) { return std::string(T31_BINARY_DIR) + "/" + relative; }

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  ProcessResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps unused pipe ends out of the child's program, above all the write end of
  // its own stdin, which would hide end of file from it. dup2 clears the flag on descriptors 0 to
  // 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : opt.env) {
      auto eq = x.find('=');
      // Names are compared up to and including '=', so PATH=/x replaces PATH=/usr/bin but leaves
      // PATHEXT=y alone.
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, eq + 1);
    }
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& e : opt.env) envs.push_back(e);
  pid_t pid = fork();
  if (pid == 0) {
    if (opt.input) dup2(in[0], 0);
    else {
      int n = open("/dev/null", O_RDONLY);
      dup2(n, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held these write ends, its reads would never see end of file.
  close(out[1]);
  close(err[1]);
  if (opt.input) {
    // Writing to a child that has already exited then fails with EPIPE and ends the loop instead
    // of killing the test. The setting stays in force for the whole test process.
    signal(SIGPIPE, SIG_IGN);
    const std::string& s = *opt.input;
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(in[1], s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
  }
  if (!opt.holdStdin) close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // After this kill waitpid normally yields 128 + 9 = 137; the output read so far is kept.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, int(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor. The loop ends at end of file on both
        // pipes, not at the child's exit, so a descendant holding one open keeps it going up to
        // the deadline.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (opt.holdStdin) close(in[1]);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace t31::test
