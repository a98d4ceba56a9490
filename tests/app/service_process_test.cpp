// The t31-service executable as a user starts it: the client.json it writes leads the client to
// its listener, and a bad -target ends the start before anything is announced.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace t31 {
namespace {

namespace fs = std::filesystem;

// A socket may be created even where ::1 is not configured, so the probe binds it too; the zeroed
// port lets the system choose a free one.
bool ipv6LoopbackUsable() {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and the tests of this fixture apart. The
    // folder is cleared first in case an earlier process with the same id left one behind.
    dir = fs::temp_directory_path() / ("t31-service-process-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ServiceProcess, IPv6ListenerWritesAClientJsonThatReachesIt) {
  if (!ipv6LoopbackUsable()) T31_SKIP_WITHOUT("ipv6", "no IPv6 loopback here (binding [::1] failed)");
  const std::string state = (dir / "state").string();
  // Port 0 lets the system pick, so the client learns the real port from client.json. svc is local
  // to the test body and is destroyed before TearDown removes the folder.
  test::BackgroundProcess svc({test::BuiltProgram("service/t31-service"), "-state", state, "-listen", "[::1]:0"},
                              (dir / "out").string(), (dir / "err").string());
  // The announcement is awaited before client.json is read; if it does not come in time, the
  // service's error output is shown.
  ASSERT_TRUE(test::WaitForText((dir / "out").string(), "listening on", std::chrono::seconds(30)))
      << test::ReadFile((dir / "err").string());
  EXPECT_EQ(test::ReadFile((dir / "out").string()).rfind("listening on https://[::1]:", 0), 0u);
  // "localhost" only where it leads to ::1; otherwise the address itself.
  std::string cfg = test::ReadFile(state + "/client.json");
  EXPECT_TRUE(cfg.find("\"server_url\":\"https://[::1]:") != std::string::npos ||
              cfg.find("\"server_url\":\"https://localhost:") != std::string::npos)
      << cfg;

  test::ProcessOptions opt;
  opt.input = "alice-password\n";
  // Points the client's TLS library at the ca.pem in the service's state folder.
  opt.env = {"SSL_CERT_FILE=" + state + "/ca.pem"};
  opt.cwd = state;  // client.json from the working folder, as a user runs it
  auto r = test::RunProcess({test::BuiltProgram("app/t31"), "-user", "alice", "-list-json"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the list open.
  EXPECT_EQ(r.out.rfind("[{\"id\":1,", 0), 0u) << r.out << r.err;
}

TEST_F(ServiceProcess, BadTargetEndsTheStartBeforeListening) {
  struct Case {
    std::string target, message;
  };
  // The cases break different parts of network/host:port=loopback:port. The last one starts with a
  // complete mapping, which shows that one bad item refuses the whole list.
  const Case cases[] = {
      {"tcp/1.1.1.1:5201", "expected network/host:port=loopback:port"},
      {"icmp/1.1.1.1:5201=127.0.0.1:5201", "the network must be tcp or udp"},
      {"tcp/1.1.1.1:5201=10.0.0.1:5201", "10.0.0.1 is not a loopback address"},
      {"tcp/1.1.1.1:5201=127.0.0.1:0", "bad loopback address"},
      {"tcp/1.1.1.1=127.0.0.1:5201", "missing port"},
      {"tcp/1.1.1.1:7=127.0.0.1:7,udp/1.1.1.1:5201", "expected network/host:port=loopback:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The listen address is a usable one, so the refusal has to come from -target, as the message
    // prefix below confirms.
    auto r = test::RunProcess({test::BuiltProgram("service/t31-service"), "-state", (dir / "state").string(), "-listen",
                               "127.0.0.1:0", "-target", c.target});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");  // nothing announced
    EXPECT_EQ(r.err.rfind("t31-service: -target: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace t31
