// The lock is an abstract Unix socket bound to a fixed name: it exists while a process holds its
// descriptor and vanishes with that process, however it ends, and nothing is left in the file
// system.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lock.hpp"

namespace t31 {

Result<std::function<void()>> acquireVPNLock() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    return fail(wrap(kLockFailedPrefix, Error::fromCode({e, boost::system::system_category()}, std::strerror(e))));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static constexpr char kName[] = "T31VPN.NetworkConfiguration";
  std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);  // sun_path[0] == 0: abstract name
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return fail(kLockHeldText);
    return fail(wrap(kLockFailedPrefix, Error::fromCode({e, boost::system::system_category()}, std::strerror(e))));
  }
  return std::function<void()>([fd] { close(fd); });
}

}  // namespace t31
