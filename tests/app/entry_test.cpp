// Process-level tests of the t31 entry: flags, banner, version, usage and the final error line.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace t31 {
namespace {

using test::RunProcess;

// Runs the built client once per case, with no service behind it, and compares its exit status and
// both output streams. The t31() helper puts the program path ahead of the case's flags and keeps
// the default process options. Help and rejected flags share one usage text, told apart by status
// 0 or 2.
test::ProcessResult t31(std::vector<std::string> args) {
  args.insert(args.begin(), test::BuiltProgram("app/t31"));
  test::ProcessOptions opt;
  return RunProcess(args, opt);
}

// Matched byte for byte as the end of standard error. -gui-internal is absent from the list, in
// line with the case below that reports it as not defined.
const char* kUsage =
    "Usage of t31:\n"
    "  -config string\n    \t客户端配置文件 (default \"client.json\")\n"
    "  -user string\n    \t用户名\n"
    "  -proxy int\n    \t出口 ID（0 为交互选择）\n"
    "  -tun string\n    \t虚拟网卡名称 (default \"T31\")\n"
    "  -duration duration\n    \t自动断开时间（0 表示持续连接，例如 2m）\n"
    "  -check\n    \t只检测所选出口，不创建虚拟网卡或修改路由\n"
    "  -version\n    \t显示客户端版本\n"
    "  -list-json\n    \t登录并以 JSON 输出可用出口\n"
    "  -dashboard-json\n    \t登录并输出出口与服务端账号用量\n"
    "  -payment-json\n    \t登录并获取 USDT 充值地址、套餐和记录\n"
    "  -payment-watch\n    \t保持充值会话并自动刷新订单\n"
    "  -order-plan int\n    \t创建锁价订单的套餐 ID\n"
    "  -allocate-address\n    \t为已有账号分配充值地址\n"
    "  -gui-worker\n    \tGUI 管理的连接进程\n";

TEST(Entry, VersionAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A parse error wins over -version: "-proxy x -version" exits with 2 and prints no version line.
  // The stray word parses without a flag error, so it gives status 1 and a single line without
  // usage.
  const Case cases[] = {
      // -version reads no configuration file, even a missing one.
      {{"-version", "-config", "/nonexistent/client.json"}, 0, "Blue Heron client 1.7.0\n", ""},
      {{"--version=true"}, 0, "Blue Heron client 1.7.0\n", ""},
      // JSON modes print no banner.
      {{"-version", "-list-json"}, 0, "", ""},
      {{"-h"}, 0, "", kUsage},
      {{"-help"}, 0, "", kUsage},
      {{"-gui-internal", "-version"}, 2, "", std::string("flag provided but not defined: -gui-internal\n") + kUsage},
      {{"-proxy", "x", "-version"}, 2, "", std::string("invalid value \"x\" for flag -proxy: parse error\n") + kUsage},
      {{"-duration", "5", "-version"}, 2, "",
       std::string("invalid value \"5\" for flag -duration: time: missing unit in duration \"5\"\n") + kUsage},
      // A stray word ends the run before the banner.
      {{"-version", "stray"}, 1, "", "T31: 无效的额外命令行参数，请更新客户端或启动器\n"},
  };
  for (const Case& c : cases) {
    auto r = t31(c.args);
    std::string what = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(Entry, GraphicalFaceIsNotAvailableHere) {
  // These two argument lists select the window. Adding another flag sends the run to the flag
  // parser instead, as with "-gui-internal -version" above, which ends with 2 rather than 1.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-gui-internal"}}) {
    auto r = t31(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(r.err.rfind("T31: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace t31
