/*
 * Checks which destination addresses may go through a relay, how a destination is written as text,
 * and how host:port text is split. The first and last run over tables of literal inputs, while the
 * text form is checked on one IPv4 and one IPv6 address. No sockets or event loop are involved, so
 * a result depends on the input alone.
 */
#include "vpn/targets.hpp"

#include <gtest/gtest.h>

#include "base/hostport.hpp"

namespace t31 {
namespace {

TEST(Targets, PublicTargetTable) {
  struct Case {
    const char* address;
    bool relayed;
  };
  const Case cases[] = {
      {"1.1.1.1:53", true},
      {"[2606:4700:4700::1111]:443", true},
      {"8.8.8.8:65535", true},
      {"[100::1]:80", true},                 // outside 2000::/3 but in no refused range
      {"[::ffff:1.1.1.1]:443", true},        // mapped: judged as 1.1.1.1
      {"10.0.0.1:80", false},                // private
      {"172.31.255.255:80", false},
      {"172.32.0.1:80", true},               // just past 172.16.0.0/12
      {"192.168.1.1:80", false},
      {"[fd00::1]:443", false},              // unique local
      {"[fd31:31::1]:53", false},            // the adapter's own address
      {"198.18.0.1:53", false},              // reserved, the adapter's own range
      {"198.19.255.255:53", false},
      {"198.20.0.1:53", true},
      {"100.64.0.1:80", false},
      {"192.0.0.170:80", false},
      {"192.0.2.1:80", false},
      {"198.51.100.7:80", false},
      {"203.0.113.5:80", false},
      {"250.1.1.1:80", false},
      {"0.1.2.3:80", false},
      {"255.255.255.255:67", false},
      {"224.0.0.251:5353", false},
      {"[ff02::fb]:5353", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"127.0.0.1:8080", false},
      {"[::1]:8080", false},
      {"169.254.1.1:80", false},
      {"[fe80::1]:80", false},
      {"[::ffff:10.0.0.1]:80", false},       // private after unmapping
      {"[::ffff:127.0.0.1]:80", false},
      {"[64:ff9b::102:304]:80", false},
      {"[2002:c000:204::1]:80", false},
      {"[2001:db8::1]:80", false},
      {"8.8.8.8:0", false},                  // port 0
      {"8.8.8.8", false},                    // no port
      {"8.8.8.8:65536", false},
      {"8.8.8.8:+80", false},
      {"8.8.8.8:http", false},
      {"example.com:80", false},             // not an address
      {"2606:4700::1111:443", false},        // IPv6 without brackets
      {"[1.1.1.1]:443", false},              // brackets belong to IPv6 only
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(publicTarget(c.address), c.relayed) << c.address;
}

TEST(Targets, TargetTextOfDestinations) {
  const std::uint8_t v4[4] = {1, 1, 1, 1};
  // The bytes not listed are zero, so with bytes 14 and 15 set this is
  // 2606:4700:4700:0:0:0:0:1111. The expected text shortens the zero run to "::" and brackets the
  // address before the port.
  std::uint8_t v6[16] = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00};
  v6[14] = 0x11;
  v6[15] = 0x11;
  EXPECT_EQ(target({netstack::IpAddr::V4(v4), 53}), "1.1.1.1:53");
  EXPECT_EQ(target({netstack::IpAddr::V6(v6), 443}), "[2606:4700:4700::1111]:443");
}

TEST(HostPort, SplitFollowsTheUsualRules) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: error
  };
  const Case cases[] = {
      {"1.1.1.1:53", "1.1.1.1", "53"}, {"[::1]:80", "::1", "80"}, {":80", "", "80"}, {"host:", "host", ""},
      {"1.1.1.1", nullptr, nullptr},   {"::1:80", nullptr, nullptr}, {"[::1]", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr}, {"[::1:80", nullptr, nullptr}, {"a]:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    // A null port marks input that must be rejected. An empty port is not an error: "host:" has to
    // split into "host" and "".
    if (!c.port) {
      EXPECT_FALSE(r.has_value()) << c.in;
      continue;
    }
    // Stops the test on an error, because the lines below read the pair.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ(SplitHostPort("1.1.1.1").error().text(), "address 1.1.1.1: missing port in address");
}

}  // namespace
}  // namespace t31
