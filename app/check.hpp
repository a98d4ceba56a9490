#pragma once
// The exit check of a console run, with its progress lines on standard output.
#include <boost/asio/awaitable.hpp>

#include "app/session.hpp"

namespace t31 {

// Checks the chosen exit (IPv4 HTTPS and UDP DNS; IPv6 as a warning only) under `ctx`. A failure
// reads "出口连通性检测失败，未修改系统路由，请更换出口或检查网络：" and the cause.
boost::asio::awaitable<Status> checkExit(Ctx ctx, Client& c);

}  // namespace t31
