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
  if (!dev) return fail(wrap("创建虚拟网卡（请使用管理员权限并安装 Wintun）: ", dev.error()));
  return std::shared_ptr<netstack::Link>(std::move(*dev));
}

}  // namespace t31::platform
