// The t31 executable signing in against the local service: prompts, password handling, the
// account summary, the logout at exit, refusals, the lock and the session-expiry timer.
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/lock.hpp"
#include "support/process.hpp"

namespace t31 {
namespace {

using test::ProcessOptions;
using test::ProcessResult;

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("t31-signin-" + std::to_string(getpid())));
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    service_ = new test::BackgroundProcess(
        {test::BuiltProgram("service/t31-service"), "-state", *dir_ + "/state", "-listen", "127.0.0.1:0"},
        *dir_ + "/service.out", *dir_ + "/service.err");
    ASSERT_TRUE(test::WaitForText(*dir_ + "/service.out", "listening on", std::chrono::seconds(30)))
        << test::ReadFile(*dir_ + "/service.err");
  }
  static void TearDownTestSuite() {
    delete service_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { control("{}"); }

  static std::string config() { return *dir_ + "/state/client.json"; }
  static std::string serviceLog() { return test::ReadFile(*dir_ + "/service.err"); }
  static void control(const std::string& json) { std::ofstream(*dir_ + "/state/control.json", std::ios::trunc) << json; }
  static size_t logouts() {
    std::string log = serviceLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("op=logout user=alice ok", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static ProcessResult t31(std::vector<std::string> args, std::optional<std::string> input, bool hold = false) {
    args.insert(args.begin(), test::BuiltProgram("app/t31"));
    ProcessOptions opt;
    opt.input = std::move(input);
    opt.holdStdin = hold;
    opt.env = {"SSL_CERT_FILE=" + *dir_ + "/state/ca.pem"};
    opt.timeout = std::chrono::seconds(60);
    return test::RunProcess(args, opt);
  }

  static std::string* dir_;
  static test::BackgroundProcess* service_;
};
std::string* SignIn::dir_ = nullptr;
test::BackgroundProcess* SignIn::service_ = nullptr;

TEST_F(SignIn, SummaryTableAndLogout) {
  size_t before = logouts();
  // The user name is read from stdin with white space trimmed; a CR LF ends the password line.
  auto r = t31({"-config", config(), "-proxy", "99", "-check"}, "  alice \nalice-password\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "账号: 密码: T31: 所选出口不可用\n");
  EXPECT_EQ(r.out.rfind("Blue Heron client 1.7.0\n"
                        "登录成功，账号密钥已自动加载。\n"
                        "VIP2 · 并发上限 256 · 已用 1.500 / 100.000 GB\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("当前并发：0 条 / 并发上限：256 条（账号所有设备）\n账号到期时间： "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n出口 ID\tIP 地址\t\t检测延迟\n1\t127.0.0.1\t12 ms\n2\t127.0.0.2\t35 ms\n"), std::string::npos) << r.out;
  EXPECT_EQ(logouts(), before + 1);
}

TEST_F(SignIn, ListJSONPrintsOnlyTheExits) {
  size_t before = logouts();
  auto r = t31({"-config", config(), "-user", "alice", "-list-json"}, "alice-password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"id\":1,\"ip\":\"127.0.0.1\",\"port\":443,\"latency_ms\":12},"
            "{\"id\":2,\"ip\":\"127.0.0.2\",\"port\":443,\"latency_ms\":35}]\n");
  EXPECT_EQ(r.err, "密码: ");  // -user given: no account prompt
  EXPECT_EQ(logouts(), before + 1);
}

TEST_F(SignIn, FailuresEndWithTheirText) {
  std::string badConfig = *dir_ + "/bad.json";
  std::ofstream(badConfig) << R"({"SERVER_URL":"http://localhost:1"})";  // key case does not matter
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      // Blanks around a piped password stay part of it.
      {{"-user", "alice", "-list-json"}, " alice-password\n", "密码: T31: 账号或密码错误\n"},
      {{"-user", "alice", "-list-json"}, "alice-password", "密码: T31: EOF\n"},  // no line feed
      {{"-list-json"}, "alice", "账号: T31: EOF\n"},
      {{"-list-json", "-config", badConfig}, "", "T31: 服务器地址必须是 https://域名\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "-config") == args.end()) {
      args.insert(args.begin(), {"-config", config()});
    }
    auto r = t31(args, c.input);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  auto missing = t31({"-config", *dir_ + "/none.json", "-list-json"}, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("T31: open " + *dir_ + "/none.json: ", 0), 0u) << missing.err;
}

TEST_F(SignIn, TypedExitIdThatIsNotAnExitNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"99999999999999999999", "超出范围"},
      {"12x", "必须是十进制整数"},
  };
  for (const auto& [id, why] : cases) {
    auto r = t31({"-config", config(), "-user", "alice", "-check"}, "alice-password\n" + id + "\n");
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_NE(r.err.find("T31: 无效的出口 ID \"" + id + "\"：" + why + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(SignIn, ServiceRefusalAndTransportTextsPassThrough) {
  control(R"({"http_status":403})");
  auto r = t31({"-config", config(), "-user", "alice", "-list-json"}, "alice-password\n");
  EXPECT_EQ(r.err, "密码: T31: 服务器返回 HTTP 403\n");
  control(R"({"other_static_key":true})");
  r = t31({"-config", config(), "-user", "alice", "-list-json"}, "alice-password\n");
  EXPECT_EQ(r.err.rfind("密码: T31: 服务器公钥验证失败: ", 0), 0u) << r.err;
  control(R"({"unpadded_public_key":true})");
  r = t31({"-config", config(), "-user", "alice", "-list-json"}, "alice-password\n");
  EXPECT_EQ(r.err, "密码: T31: 用户密钥不匹配\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(SignIn, SecondConnectingInstanceFailsOnTheLock) {
  auto release = acquireVPNLock();
  ASSERT_TRUE(release.has_value()) << release.error().text();
  // A connecting run fails before it reads its configuration; -check and JSON runs take no lock.
  auto r = t31({"-config", *dir_ + "/none.json", "-user", "alice"}, "alice-password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Blue Heron client 1.7.0\n");
  EXPECT_EQ(r.err, "T31: 已有 T31 客户端正在运行，请先在原窗口按 Ctrl+C 断开，勿同时启动多个实例\n");
  r = t31({"-config", config(), "-user", "alice", "-list-json"}, "alice-password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = t31({"-config", config(), "-user", "alice", "-check", "-proxy", "99"}, "alice-password\n");
  EXPECT_EQ(r.err, "密码: T31: 所选出口不可用\n");
  (*release)();
  auto again = acquireVPNLock();
  EXPECT_TRUE(again.has_value());
  if (again) (*again)();
}

TEST_F(SignIn, PastSessionExpiryEndsTheRunAtOnce) {
  // With a service error the stream needs no exit list, so nothing but the timer's cancellation
  // can end it: standard input stays open.
  control(R"({"session_expired":true,"service_error":"套餐已到期"})");
  size_t before = logouts();
  auto r = t31({"-config", config(), "-user", "alice", "-dashboard-json"}, "alice-password\n", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n账号或会话已到期，正在断开连接。\n"), std::string::npos) << r.out;
  EXPECT_EQ(logouts(), before + 1);
}

TEST_F(SignIn, CtrlCAtAPromptEndsTheRunAtOnce) {
  // Each prompt waits on a terminal; Ctrl+C typed there ends the run at once, as an interrupt
  // ends any other step before the connection: status 1 and the cancellation on a line of its own.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;   // keys typed before the prompt that is interrupted
    std::string prompt;  // text whose appearance shows that prompt
    bool onStdout;       // the exit prompt goes to standard output, the credential prompts to standard error
  };
  const Case cases[] = {
      {"user name", {"-check"}, "", "账号: ", false},
      {"password", {"-check", "-user", "alice"}, "", "密码: ", false},
      {"exit", {"-check", "-user", "alice"}, "alice-password\r", "选择出口 ID: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = logouts();
    std::vector<std::string> argv = {test::BuiltProgram("app/t31"), "-config", config()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = *dir_ + "/tty.out", err = *dir_ + "/tty.err";
    test::TerminalProcess p(argv, {"SSL_CERT_FILE=" + *dir_ + "/state/ca.pem"}, out, err);
    if (!c.typed.empty()) {
      // Typed once the password prompt has switched echo off (switching flushes what came before).
      for (int i = 0; i < 1500 && (p.LocalModes() & ECHO) != 0; ++i) usleep(20000);
      ASSERT_EQ(p.LocalModes() & ECHO, 0u) << test::ReadFile(err);
      p.Type(c.typed);
    }
    ASSERT_TRUE(test::WaitForText(c.onStdout ? out : err, c.prompt, std::chrono::seconds(30)))
        << test::ReadFile(out) << test::ReadFile(err);
    p.Type("\x03");
    auto status = p.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still waiting at the prompt after Ctrl+C";
    EXPECT_EQ(*status, 1);
    std::string e = test::ReadFile(err);
    EXPECT_TRUE(e.ends_with(": \nT31: context canceled\n")) << e;
    EXPECT_EQ(e.find("Post"), std::string::npos) << e;
    // The password prompt switched echo off; it is on again.
    EXPECT_EQ(p.LocalModes() & (ECHO | ICANON), unsigned(ECHO | ICANON));
    EXPECT_EQ(logouts(), before + (c.onStdout ? 1 : 0));  // signed in only before the exit prompt
  }
}

}  // namespace
}  // namespace t31
