#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cleanse.hpp"
#include "platform/console.hpp"
#include "platform/linux/unique_fd.hpp"

namespace t31 {
namespace {

Error sysError(int e, const std::string& what) {
  return Error::fromCode({e, boost::system::system_category()}, what + std::strerror(e));
}

// Waits for standard input to become readable or for a context to end. The context's end is
// passed to poll through an eventfd that its cancel registration signals; the descriptor is
// shared with the registration, which may still be running on another thread when the waiter
// has gone.
class InputWait {
 public:
  explicit InputWait(const Ctx& ctx) : ctx_(ctx) {
    if (!ctx_) return;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      err_ = sysError(errno, "eventfd: ");
      return;
    }
    fd_ = std::make_shared<platform::UniqueFd>(fd);
    reg_ = ctx_->onCancel([fd = fd_] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof one);
    });
  }

  // Ready to read, or the context's error (or a failure of the wait itself).
  Status Wait() {
    if (!ctx_) return {};
    if (err_) return fail(*err_);
    for (;;) {
      if (auto e = ctx_->err()) return fail(*e);
      pollfd fds[2] = {{0, POLLIN, 0}, {fd_->get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError(errno, "poll /dev/stdin: "));
      }
      if (fds[1].revents != 0) continue;  // the context has ended: its error is returned above
      if (fds[0].revents != 0) return {};  // data, the end of input or an error: read() tells
    }
  }

 private:
  Ctx ctx_;
  std::optional<Error> err_;
  std::shared_ptr<platform::UniqueFd> fd_;
  Registration reg_;
};

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepareStandardStreams() {}  // POSIX streams never translate line ends

void prepareConsole(const std::vector<std::string>&) {
  // A process started from a terminal already has it; a process started by a program has the
  // streams that program gave it.
}

bool stdinIsConsole() { return isatty(0) == 1; }

Result<size_t> readStandardInput(char* buf, size_t n, const Ctx& ctx) {
  InputWait wait(ctx);
  if (auto st = wait.Wait(); !st) return fail(st.error());
  for (;;) {
    ssize_t got = ::read(0, buf, n);
    if (got >= 0) return size_t(got);
    int e = errno;
    if (e == EINTR) continue;
    return fail(Error::fromCode({e, boost::system::system_category()}, std::string("read /dev/stdin: ") + std::strerror(e)));
  }
}

Result<std::string> readConsolePassword(const Ctx& ctx) {
  InputWait wait(ctx);
  termios saved{};
  if (tcgetattr(0, &saved) != 0) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, std::strerror(e)));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  tcsetattr(0, TCSAFLUSH, &quiet);
  std::string line;
  line.reserve(1024);  // no reallocation leaves password bytes behind
  Status st;
  for (;;) {
    if (st = wait.Wait(); !st) break;
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      st = fail(Error::fromCode({e, boost::system::system_category()}, std::strerror(e)));
      break;
    }
    if (n == 0) {
      st = fail(ErrEOF());
      break;
    }
    if (c == '\r' || c == '\n') break;
    if (c == '\b' || c == 0x7f) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (line.size() < line.capacity()) line.push_back(c);
  }
  tcsetattr(0, TCSAFLUSH, &saved);
  if (!st) {
    Cleanse(line);
    return fail(st.error());
  }
  return line;
}

}  // namespace t31
