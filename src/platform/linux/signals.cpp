// SIGINT and SIGTERM are caught by a handler that only writes a byte to a pipe; the loop reads the
// pipe and calls the callback once. Releasing restores the default actions.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/signals.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;

// The pipe's writing end, for the handler; -1 while no watch is active.
std::atomic<int> gWriteFD{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

void onSignal(int) {
  int saved = errno;
  int fd = gWriteFD.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);  // a full pipe just drops the byte
  }
  errno = saved;
}

Error sysError(const char* what) {
  int e = errno;
  return Error::fromCode({e, boost::system::system_category()}, std::string(what) + ": " + std::strerror(e));
}

struct Watch {
  Watch(const asio::any_io_executor& ex, int writeFD, std::function<void()> cb)
      : pipe(ex), writeFD(writeFD), callback(std::move(cb)) {}
  asio::posix::stream_descriptor pipe;
  int writeFD;
  std::function<void()> callback;
  bool fired = false;
};

void awaitSignal(const std::shared_ptr<Watch>& w) {
  w->pipe.async_wait(asio::posix::descriptor_base::wait_read, [w](const boost::system::error_code& ec) {
    if (ec) return;  // released
    char buf[64];
    while (::read(w->pipe.native_handle(), buf, sizeof buf) > 0) {
    }
    if (!w->fired) {
      w->fired = true;
      w->callback();
    }
    awaitSignal(w);
  });
}

}  // namespace

Result<std::function<void()>> watchSignals(const asio::any_io_executor& ex, std::function<void()> callback) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("pipe"));
  auto w = std::make_shared<Watch>(ex, fds[1], std::move(callback));
  boost::system::error_code ec;
  if (w->pipe.assign(fds[0], ec); ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Error::fromCode(ec, "pipe: " + ec.message()));
  }
  gWriteFD.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  awaitSignal(w);
  auto released = std::make_shared<bool>(false);
  return std::function<void()>([w, released] {
    if (*released) return;
    *released = true;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    gWriteFD.store(-1);
    boost::system::error_code ec;
    w->pipe.close(ec);  // ends the pending wait
    ::close(w->writeFD);
  });
}

}  // namespace t31
