// SIGINT and SIGTERM are caught by a handler that only writes a byte to a pipe; a watcher thread
// reads the pipe and calls the callback once. Releasing restores the default actions.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/signals.hpp"

namespace t31 {
namespace {

int gWriteFD = -1;

void onSignal(int) {
  int saved = errno;
  if (gWriteFD >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(gWriteFD, &b, 1);
  }
  errno = saved;
}

Error sysError(const char* what) {
  int e = errno;
  return Error::fromCode({e, boost::system::system_category()}, std::string(what) + ": " + std::strerror(e));
}

}  // namespace

Result<std::function<void()>> watchSignals(std::function<void()> callback) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("pipe"));
  // The reading side blocks; the handler's side never does (a full pipe just drops the byte).
  fcntl(fds[0], F_SETFL, 0);
  gWriteFD = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int readFD = fds[0], writeFD = fds[1];
  std::thread watcher([readFD, callback = std::move(callback)] {
    bool fired = false;
    char b;
    for (;;) {
      ssize_t n = read(readFD, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: released
      if (!fired) {
        fired = true;
        callback();
      }
    }
  });
  auto released = std::make_shared<std::once_flag>();
  auto thread = std::make_shared<std::thread>(std::move(watcher));
  return std::function<void()>([released, thread, readFD, writeFD] {
    std::call_once(*released, [&] {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGINT, &dfl, nullptr);
      sigaction(SIGTERM, &dfl, nullptr);
      gWriteFD = -1;
      char stop = 0;
      [[maybe_unused]] ssize_t n = write(writeFD, &stop, 1);
      thread->join();
      close(readFD);
      close(writeFD);
    });
  });
}

}  // namespace t31
