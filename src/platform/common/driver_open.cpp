#include "platform/driver.hpp"

#ifdef _WIN32
#include "platform/windows/tun_device.hpp"
#else
#include "platform/linux/tun_device.hpp"
#endif

namespace t31::platform {

Result<std::shared_ptr<netstack::Link>> openTunDevice(boost::asio::any_io_executor ex, std::string_view name,
                                                 std::size_t mtu) {
  if (auto st = prepareDriver(); !st) return fail(wrap("无法加载内置 VPN 驱动：", st.error()));
  auto dev = TunDevice::Open(std::move(ex), name, mtu);
#ifdef _WIN32
  if (!dev) return fail(wrap("创建虚拟网卡（请使用管理员权限并安装 Wintun）: ", dev.error()));
#else
  // The same framing with the Linux remedy: the kernel's TUN driver needs no installing, but
  // creating an interface needs CAP_NET_ADMIN and the tun module.
  if (!dev) return fail(wrap("创建虚拟网卡（请以 root 身份或 CAP_NET_ADMIN 权限运行，并确认已加载 tun 内核模块）: ", dev.error()));
#endif
  return std::shared_ptr<netstack::Link>(std::move(*dev));
}

}  // namespace t31::platform
