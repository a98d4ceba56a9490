// The lock is an abstract Unix socket bound to a fixed name: it exists while a process holds its
// descriptor and vanishes with that process, however it ends, and nothing is left in the file
// system.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/unique_fd.hpp"
#include "platform/lock.hpp"

namespace t31 {

Result<std::function<void()>> acquireVPNLock() {
  platform::UniqueFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!sock.valid()) {
    int e = errno;
    return fail(wrap(kLockFailedPrefix, Error::fromCode({e, boost::system::system_category()}, std::strerror(e))));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static constexpr char kName[] = "T31VPN.NetworkConfiguration";
  std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);  // sun_path[0] == 0: abstract name
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    if (e == EADDRINUSE) return fail(kLockHeldText);
    return fail(wrap(kLockFailedPrefix, Error::fromCode({e, boost::system::system_category()}, std::strerror(e))));
  }
  return std::function<void()>([fd = sock.release()] { close(fd); });
}

}  // namespace t31
