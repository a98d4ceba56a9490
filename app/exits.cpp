#include "app/exits.hpp"

#include <iostream>

#include "protocol/records.hpp"

namespace t31 {

boost::asio::awaitable<Status> selectExit(Session& s, const std::vector<Proxy>& exits, bool& listed) {
  listed = false;
  if (exits.empty()) co_return fail("暂无可用出口，请稍后重试");
  if (s.opts.listJSON) {
    std::cout << Marshal(exits) << "\n" << std::flush;
    listed = true;
    co_return Status{};
  }
  std::cout << "\n出口 ID\tIP 地址\t\t检测延迟\n";
  for (const Proxy& p : exits) std::cout << p.ID << "\t" << p.IP << "\t" << p.LatencyMS << " ms\n";
  std::cout << std::flush;

  int64_t chosen = s.opts.proxyID;
  if (chosen == 0) {
    std::cout << "\n选择出口 ID: " << std::flush;
    auto line = co_await s.input.Read(StdinThread::Kind::Line, s.ctx);
    if (!line) co_return fail(promptEnded(line.error()));
    std::string text = TrimSpace(*line);
    auto id = ParseInt64(text);
    if (!id) co_return fail("无效的出口 ID \"" + text + "\"：" + (id.error().kind() == ErrorKind::OutOfRange ? "超出范围" : "必须是十进制整数"));
    chosen = *id;
  }
  bool found = false;
  for (const Proxy& p : exits) found = found || p.ID == chosen;
  if (!found) co_return fail("所选出口不可用");
  s.client->ChooseExit(chosen);
  co_return Status{};
}

}  // namespace t31
