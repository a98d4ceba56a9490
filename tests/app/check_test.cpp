// `t31 -check` and `t31 -list-json` against a t31-service child: the exit check's lines, its
// status, and each of the service's relay faults ending the run with the right text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/process.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProgress = "正在通过所选出口检测加密隧道、IPv4 HTTPS 和 UDP DNS……\n";
constexpr const char* kCheckFailed = "T31: 出口连通性检测失败，未修改系统路由，请更换出口或检查网络：";

class CheckRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("t31-check-" + std::to_string(getpid())));
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    // Port 0 lets the system choose a free port, so a busy port cannot stop the suite; the client
    // finds the chosen one through client.json in the state directory.
    service_ = new test::BackgroundProcess({test::BuiltProgram("service/t31-service"), "-state", *dir_ + "/state",
                                            "-listen", "127.0.0.1:0"},
                                           *dir_ + "/service.out", *dir_ + "/service.err");
    // Kept rather than asserted here, so that SetUp can stop each test and show what the service
    // wrote to standard error.
    ready_ = test::WaitForText(*dir_ + "/service.out", "listening on", 30s);
  }
  static void TearDownTestSuite() {
    // The service goes first, because its state and output files live in the directory removed
    // next.
    delete service_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << test::ReadFile(*dir_ + "/service.err");
    control("{}");
  }
  void TearDown() override { control("{}"); }

  static void control(const std::string& json) {
    // Written under a temporary name and then renamed within the same directory: the rename
    // replaces the old file in one step, so a reader never sees half of the JSON. The unnamed
    // stream closes at the end of its statement, which flushes the text before the rename.
    std::string tmp = *dir_ + "/state/control.json.tmp";
    std::ofstream(tmp, std::ios::trunc) << json;
    std::filesystem::rename(tmp, *dir_ + "/state/control.json");
  }
  static test::ProcessResult t31(std::vector<std::string> args) {
    args.insert(args.begin(), {test::BuiltProgram("app/t31"), "-config", *dir_ + "/state/client.json", "-user", "alice"});
    test::ProcessOptions opt;
    // With -user given, the password is the first thing the client reads from standard input.
    opt.input = "alice-password\n";
    opt.env = {"SSL_CERT_FILE=" + *dir_ + "/state/ca.pem"};
    opt.timeout = 60s;
    return test::RunProcess(args, opt);
  }

  static inline std::string* dir_ = nullptr;
  static inline test::BackgroundProcess* service_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(CheckRun, ListJSON) {
  auto r = t31({"-list-json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"([{"id":1,"ip":"127.0.0.1","port":443,"latency_ms":12},)"));
}

TEST_F(CheckRun, PassingExit) {
  auto r = t31({"-check", "-proxy", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string(kProgress) + "IPv4 HTTPS：通过\nUDP DNS：通过\nIPv6 HTTPS：通过\n"));
  // Standard error is not empty even on success, since the password prompt goes there, so the test
  // looks for the error prefix instead.
  EXPECT_EQ(r.err.find("T31:"), std::string::npos) << r.err;
}

TEST_F(CheckRun, IPv6FailureIsOnlyAWarning) {
  control(R"({"ipv6_unreachable":true})");
  auto r = t31({"-check", "-proxy", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("UDP DNS：通过\nIPv6 检测失败：此出口可能不支持 IPv6，双栈应用可能失败。 连接失败: 目标地址不可达\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("IPv6 HTTPS：通过")));
}

TEST_F(CheckRun, FailingChecksEndTheRun) {
  struct Case {
    std::string switches, cause;
  };
  for (const Case& c : {
           Case{R"({"resolver_status":403})", "IPv4 HTTPS 检测失败：HTTPS 检测返回 403"},
           Case{R"({"dns_no_records":true})", "UDP DNS 检测失败：未收到有效 DNS 答案"},
           Case{R"({"relay_text_frame":true})", "IPv4 HTTPS 检测失败：bad handshake frame"},
           Case{R"({"relay_version":"T31/2"})", "IPv4 HTTPS 检测失败：protocol version mismatch"},
           Case{R"({"relay_refuse":"出口维护中"})", "IPv4 HTTPS 检测失败：连接失败: 出口维护中"},
       }) {
    SCOPED_TRACE(c.switches);
    control(c.switches);
    auto r = t31({"-check", "-proxy", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::EndsWith(kProgress));  // nothing after the progress line
    EXPECT_THAT(r.err, HasSubstr(std::string(kCheckFailed) + c.cause + "\n"));
  }
}

TEST_F(CheckRun, ServiceErrorReplacesTheCause) {
  // The switch is read when the relay opens, after sign-in: sign-in itself still works.
  control(R"({"service_error":"流量额度用完，请充值增加额度"})");
  auto r = t31({"-check", "-proxy", "1"});
  EXPECT_EQ(r.status, 1);
  // The service's text must follow the prefix directly; a check label such as "IPv4 HTTPS 检测失败："
  // in between would break the match.
  EXPECT_THAT(r.err, HasSubstr(std::string(kCheckFailed) + "流量额度用完，请充值增加额度\n"));
}

TEST_F(CheckRun, UnknownExitIsRefusedBeforeAnyCheck) {
  auto r = t31({"-check", "-proxy", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, Not(HasSubstr(kProgress)));
  EXPECT_THAT(r.err, HasSubstr("T31: 所选出口不可用\n"));
}

}  // namespace
}  // namespace t31
