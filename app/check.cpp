/*
 * Runs CheckExit and then, only if that passed, CheckIPv6, and prints each outcome as it comes.
 */
#include "app/check.hpp"

#include <iostream>

#include "client/check.hpp"

namespace t31 {

boost::asio::awaitable<Status> checkExit(Ctx ctx, Client& c) {
  std::cout << "正在通过所选出口检测加密隧道、IPv4 HTTPS 和 UDP DNS……\n" << std::flush;
  if (auto st = co_await CheckExit(ctx, c); !st) {
    co_return fail(wrap("出口连通性检测失败，未修改系统路由，请更换出口或检查网络：", st.error()));
  }
  std::cout << "IPv4 HTTPS：通过\nUDP DNS：通过\n" << std::flush;
  // This `st` lives only inside the branch, so an IPv6 error is printed and dropped, and the
  // caller still gets success.
  if (auto st = co_await CheckIPv6(ctx, c); !st) {
    std::cout << "IPv6 检测失败：此出口可能不支持 IPv6，双栈应用可能失败。 " << st.error().text() << "\n" << std::flush;
  } else {
    std::cout << "IPv6 HTTPS：通过\n" << std::flush;
  }
  co_return Status{};
}

}  // namespace t31
