#include "app/account_lines.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/system_timer.hpp>

#include "app/session.hpp"
#include "base/timefmt.hpp"
#include "protocol/records.hpp"
#include "vpn/stop_cause.hpp"

namespace t31 {

void printConcurrency(const AccountStatus& a) {
  std::string active = a.ConcurrencyActive ? std::to_string(*a.ConcurrencyActive) : "--";
  std::cout << "当前并发：" << active << " 条 / 并发上限：" << a.ConcurrencyLimit << " 条（账号所有设备）\n"
            << std::flush;
}

void printAccountExpiry(const Login& session) {
  if (!session.AccountExpires) return;
  auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(session.AccountExpires->UTC);
  std::cout << "账号到期时间： " << FormatLocal(at) << "\n" << std::flush;
}

void startExpiryTimer(Session& s, Teardown& td) {
  auto expires = ParseRFC3339(s.client->Session().Expires);
  if (!expires) return;
  auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires->UTC);
  auto expiry = std::make_shared<boost::asio::system_timer>(s.ex(), at);
  expiry->async_wait([expiry, cancel = s.cancel](const boost::system::error_code& ec) {
    if (ec) return;  // stopped
    std::cout << "\n" << SessionExpiryText() << "\n" << std::flush;
    cancel();
  });
  td.add([expiry] { expiry->cancel(); });
}

}  // namespace t31
