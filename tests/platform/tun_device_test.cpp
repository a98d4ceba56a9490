// The Linux TUN device inside a test namespace. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "netns.hpp"
#include "platform/linux/tun_device.hpp"
#include "support/skip.hpp"

namespace t31::platform {
namespace {

TEST(TunDevice, OpensUpWithMtuAndIsRemovedOnClose) {
  auto ns = t31::testing::Netns::Create();
  if (!ns) T31_SKIP_WITHOUT("netns", ns.error().text());
  ASSERT_TRUE((*ns)->Enter().has_value());
  boost::asio::io_context io;
  auto dev = TunDevice::Open(io.get_executor(), "T31", 1500);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  EXPECT_EQ((*dev)->Name(), "T31");
  EXPECT_EQ((*dev)->Mtu(), 1500u);
  auto link = (*ns)->Output("ip -o link show T31");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  // Reads never block; what the kernel sends on its own (IPv6 router solicitations) comes whole,
  // without a packet-information prefix.
  std::vector<std::uint8_t> buf(2048);
  for (int i = 0; i < 10; ++i) {
    auto r = (*dev)->TryRead(buf);
    ASSERT_TRUE(r.has_value());
    if (*r == 0) break;
    EXPECT_TRUE(buf[0] >> 4 == 6 || buf[0] >> 4 == 4);
  }
  // A second device of the same name cannot exist.
  EXPECT_FALSE(TunDevice::Open(io.get_executor(), "T31", 1500).has_value());
  (*dev)->Close();
  (*dev)->Close();
  EXPECT_FALSE((*dev)->TryRead(buf).has_value());
  EXPECT_NE((*ns)->Sh("ip link show T31 >/dev/null 2>&1"), 0) << "the interface must be gone";
}

TEST(TunDevice, RejectsNamesThatWouldNotBeUsedVerbatim) {
  boost::asio::io_context io;
  for (const char* name : {"", "tun%d", "a-name-that-is-too-long", "a/b"}) {
    auto dev = TunDevice::Open(io.get_executor(), name, 1500);
    ASSERT_FALSE(dev.has_value()) << name;
    EXPECT_EQ(dev.error().text().rfind("create tun: ", 0), 0u) << dev.error().text();
  }
  EXPECT_FALSE(TunDevice::Open(io.get_executor(), "ok", 100).has_value()) << "MTU below the IPv6 minimum";
}

}  // namespace
}  // namespace t31::platform
