// The kernel's TUN driver: usable when /dev/net/tun can be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/driver.hpp"

namespace t31::platform {

Status prepareDriver() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    auto ec = boost::system::error_code(e, boost::system::system_category());
    // What to do about it, after the system's text.
    std::string remedy;
    if (e == ENOENT || e == ENODEV || e == ENXIO) remedy = "（请加载 tun 内核模块：modprobe tun）";
    if (e == EACCES || e == EPERM) remedy = "（请以 root 身份或 CAP_NET_ADMIN 权限运行）";
    return fail(Error::fromCode(ec, "open /dev/net/tun: " + ec.message() + remedy));
  }
  ::close(fd);
  return {};
}

}  // namespace t31::platform
