// The kernel's TUN driver: usable when /dev/net/tun can be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/driver.hpp"

namespace t31::platform {

Status prepareDriver() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    auto ec = boost::system::error_code(errno, boost::system::system_category());
    return fail(Error::fromCode(ec, "open /dev/net/tun: " + ec.message()));
  }
  ::close(fd);
  return {};
}

}  // namespace t31::platform
