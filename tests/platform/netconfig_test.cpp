// The portable part of the network configuration over a layer double: the checks of the bypass
// addresses, what reaches the layer, the state record's validity and the cleanup's report.
#include <sstream>

#include <gtest/gtest.h>

#include "platform/common/netconfig_backend.hpp"

namespace {

using boost::asio::ip::make_address;
using t31::platform::configureRoutesWith;
using t31::platform::NetworkBackend;

struct Layer {
  int initialized = 0;
  std::string name;
  std::vector<std::string> prefixes;
  std::vector<std::string> restored;
  t31::Result<std::string> output = std::string(R"({"Index":7,"Guid":"{g}","Routes":[]})");
  t31::Status restoreResult;

  NetworkBackend backend() {
    return NetworkBackend{
        [this](std::string_view n, const std::vector<std::string>& p) -> t31::Result<std::string> {
          ++initialized;
          name = n;
          prefixes = p;
          return output;
        },
        [this](const std::string& state) {
          restored.push_back(state);
          return restoreResult;
        },
    };
  }
};

TEST(ConfigureRoutes, BypassAddressesAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::vector<std::string> ips;
    std::string error;  // empty: passes, with `prefixes` handed to the layer
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.7", "::ffff:198.51.100.9", "203.0.113.7"}, "", {"203.0.113.7/32", "198.51.100.9/32", "203.0.113.7/32"}},
      {{"203.0.113.7", "2001:db8::1"}, "服务器旁路地址必须为 IPv4", {}},
      {{"::1"}, "服务器旁路地址必须为 IPv4", {}},
      {{}, "缺少服务器旁路地址", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ips.empty() ? "none" : c.ips.back());
    Layer layer;
    std::vector<boost::asio::ip::address> ips;
    for (const auto& s : c.ips) ips.push_back(make_address(s));
    std::ostringstream report;
    auto cleanup = configureRoutesWith(layer.backend(), "T'31", ips, report);
    if (c.error.empty()) {
      ASSERT_TRUE(cleanup.has_value()) << cleanup.error().text();
      EXPECT_EQ(layer.name, "T'31");
      EXPECT_EQ(layer.prefixes, c.prefixes);
    } else {
      ASSERT_FALSE(cleanup.has_value());
      EXPECT_EQ(cleanup.error().text(), c.error);
      EXPECT_EQ(layer.initialized, 0);
    }
  }
}

TEST(ConfigureRoutes, LayerFailureAndInvalidRecordOfferNoCleanup) {
  const auto ips = std::vector{make_address("203.0.113.7")};
  std::ostringstream report;

  Layer failing;
  const t31::Error cause("Windows 网络配置失败: Conflicting address prefix: 198.18.0.1");
  failing.output = std::unexpected(cause);
  auto r = configureRoutesWith(failing.backend(), "T31", ips, report);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == cause);  // passed on unchanged

  for (const char* output : {"", "WARNING: something\n{\"Index\":7}", "[1,2]", "{\"Index\":"}) {
    SCOPED_TRACE(output);
    Layer layer;
    layer.output = std::string(output);
    auto invalid = configureRoutesWith(layer.backend(), "T31", ips, report);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().text(), "网络配置返回了无效的资源清单");
    EXPECT_TRUE(layer.restored.empty());
  }
  EXPECT_EQ(report.str(), "");
}

TEST(ConfigureRoutes, CleanupRestoresTheRecordAndReportsAFailureAsOneLine) {
  const auto ips = std::vector{make_address("203.0.113.7")};
  Layer layer;
  layer.output = std::string("{\"Index\":7,\"Routes\":[]}\r\n");
  std::ostringstream report;
  auto cleanup = configureRoutesWith(layer.backend(), "T31", ips, report);
  ASSERT_TRUE(cleanup.has_value());
  (*cleanup)();
  ASSERT_EQ(layer.restored.size(), 1u);
  EXPECT_EQ(layer.restored[0], "{\"Index\":7,\"Routes\":[]}\r\n");
  EXPECT_EQ(report.str(), "");

  layer.restoreResult = t31::fail("Windows 网络配置失败: remove route 1.2.3.4/32: gone\r\n; at line 3\r\n");
  (*cleanup)();
  EXPECT_EQ(report.str(), "Windows 网络配置失败: remove route 1.2.3.4/32: gone  ; at line 3\n");
}

}  // namespace
