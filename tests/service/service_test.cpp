// The local service: its state folder, and bad input over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "client/https_client.hpp"
#include "base/base64.hpp"
#include "protocol/noise.hpp"
#include "service/store.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::RunOn;

// Starts real services on temporary state folders and checks what they keep on disk and how they
// answer bad input. The state tests restart a service on one folder and compare its files and keys
// between starts. The input tests share one running service: a request travels from the fixture's
// HTTPS client to the service's own thread, either as raw bytes or sealed in a Noise handshake,
// and the decrypted reply is compared with the expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both passes use the same folder, and the service and its io_context are destroyed at the end of
// each pass, so the second start can learn the key and CA only from disk.
TEST(ServiceState, FirstStartCreatesAndLaterStartsKeep) {
  fs::path dir = fs::temp_directory_path() / ("t31-service-state-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string key, ca;
  for (int start = 0; start < 2; start++) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is why the expected server_url is built from
    // Endpoint() and may differ between the two starts.
    service::Options opt{dir, "127.0.0.1", 0, "svc.t31.test"};
    auto s = service::Service::Start(io.get_executor(), opt);
    ASSERT_TRUE(s) << s.error().text();
    auto cfg = boost::json::parse(slurp(dir / "client.json")).as_object();
    EXPECT_EQ(cfg.at("server_url").as_string(), "https://svc.t31.test:" + std::to_string((*s)->Endpoint().port()));
    EXPECT_EQ(cfg.at("server_public_key").as_string(), (*s)->PublicKey());
    if (start == 0) {
      key = (*s)->PublicKey();
      ca = slurp(dir / "ca.pem");
    } else {
      EXPECT_EQ((*s)->PublicKey(), key);
      EXPECT_EQ(slurp(dir / "ca.pem"), ca);
    }
  }
#ifndef _WIN32
  // Windows has no mode bits (std::filesystem reports every file as readable by all); there the
  // state folder's inherited access list is what keeps the keys private.
  for (auto f : {"static_key", "ca.key", "server.key", "state.json"}) {
    SCOPED_TRACE(f);
    auto perms = fs::status(dir / f).permissions();
    // The mask covers every group and other bit, so mode 0600 passes while 0640 fails.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
#endif
  // Passwords are stored as salted hashes only.
  const auto state = slurp(dir / "state.json");
  EXPECT_THAT(state, ::testing::Not(::testing::HasSubstr("alice-password")));
  EXPECT_THAT(state, ::testing::HasSubstr("pbkdf2-sha256$"));
  fs::remove_all(dir);
}

TEST(ServiceState, PasswordHashes) {
  auto h = service::Store::HashPassword("secret");
  ASSERT_TRUE(h);
  EXPECT_TRUE(service::Store::CheckPassword("secret", *h));
  EXPECT_FALSE(service::Store::CheckPassword("Secret", *h));
  // A stored value that is empty or malformed must count as a mismatch, even when the password
  // given is empty too.
  EXPECT_FALSE(service::Store::CheckPassword("secret", ""));
  EXPECT_FALSE(service::Store::CheckPassword("secret", "pbkdf2-sha256$1$AAAA$AAAA"));
  EXPECT_FALSE(service::Store::CheckPassword("", "pbkdf2-sha256$x$$"));
}

// The service is created once for the suite, while each test gets a fresh io_context and client.
// The CA is trusted in SetUpTestSuite, before gtest constructs any fixture object and with it an
// HttpsClient.
class ServiceInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new testing::ServiceRunner();
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    svc_->trustCA();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  Result<HttpResponse> post(std::string body, std::string path = "/api/secure") {
    // RunOn blocks this thread until the reply is in; the service still answers because it runs on
    // a thread of its own.
    return RunOn(io_, http_.Post(Context::Background(), svc_->url() + path, "application/octet-stream",
                                 std::move(body), 1 << 20));
  }
  // The reply plaintext of one NK exchange whose payload is `payload`.
  std::string exchange(std::string_view payload) {
    auto raw = Base64Decode(svc_->svc().PublicKey());
    EXPECT_TRUE(raw);
    auto hs = Handshake(true, Pattern::NK, std::nullopt, *raw, "api");
    EXPECT_TRUE(hs);
    // The payload rides in the first handshake message, and the same Handshake object must read
    // the reply, since its keys depend on what was written here.
    auto m1 = hs->WriteMessage(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    auto r = post(std::string(m1->begin(), m1->end()));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto p = hs->ReadMessage(std::span(reinterpret_cast<const std::uint8_t*>(r->body.data()), r->body.size()));
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::string(p->begin(), p->end()) : "";
  }

  static testing::ServiceRunner* svc_;
  asio::io_context io_;
  // Declared after io_ because its initialiser takes that context's executor.
  HttpsClient http_{io_.get_executor()};
};
testing::ServiceRunner* ServiceInput::svc_ = nullptr;

TEST_F(ServiceInput, TransportLevelGarbage) {
  struct Case {
    std::string body, path;
    int status;
    std::size_t bodySize;  // SIZE_MAX: not checked
  };
  // Garbage on the right path still gets status 200 and a body of fixed size, so the status does
  // not reveal a failed handshake. Only an oversized body or an unknown path shows as an HTTP
  // error.
  const std::vector<Case> cases = {
      {"", "/api/secure", 200, 48},                         // no handshake message: random bytes
      {std::string(31, 'x'), "/api/secure", 200, 48},       // shorter than an ephemeral key
      {std::string(65535, 'x'), "/api/secure", 200, 48},    // largest Noise message, not valid
      {std::string(65537, 'x'), "/api/secure", 413, SIZE_MAX},
      {"x", "/api/other", 404, SIZE_MAX},
      {"x", "/1/data", 404, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.body.size()));
    auto r = post(c.body, c.path);
    // Only the 413 case may end in a transport error; for the others a failed post fails the test.
    if (!r && c.status == 413) {
      // The service may answer and close before the client has finished sending.
      EXPECT_THAT(r.error().text(), ::testing::StartsWith("Post \""));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    if (c.bodySize != SIZE_MAX) {
      EXPECT_EQ(r->body.size(), c.bodySize);
    }
  }
}

TEST_F(ServiceInput, MalformedRequestsAreRefused) {
  struct Case {
    std::string payload, error;
  };
  const std::vector<Case> cases = {
      {"", "请求格式无效"},
      {"not json", "请求格式无效"},
      {"[1,2]", "请求格式无效"},
      {R"({"op":42})", "请求格式无效"},
      {R"({"op":"login","username":"alice","password":7})", "请求格式无效"},
      {R"({"op":"shutdown"})", "不支持的操作"},
      {R"({"op":"account","token":"0000"})", "会话已过期或账号设置已更新，请重新登录"},
      {R"({"op":"LOGIN","username":"alice","password":"alice-password"})", "不支持的操作"},
      {R"({"op":"login","username":"alice","password":"alice-password\u0000"})", "账号或密码错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto reply = exchange(c.payload);
    // The whole serialised reply is compared, so an additional field would fail as well.
    EXPECT_EQ(reply, json::Serialize(boost::json::object{{"error", c.error}}));
  }
  // Still serving.
  auto ok = boost::json::parse(exchange(R"({"op":"login","username":"bob","password":"bob-password"})"));
  // A login can succeed and still carry a service_error: bob gets his user id along with the
  // notice that he has no plan.
  EXPECT_EQ(ok.at("user_id").as_int64(), 2);
  EXPECT_EQ(ok.at("service_error").as_string(), "尚未购买套餐，请充值余额后购买套餐");
}

}  // namespace
}  // namespace t31
