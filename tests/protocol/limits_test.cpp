/*
 * Table tests for the limit of a VIP level and the idle timeout of a UDP target, including inputs
 * that must fall back.
 */
#include "protocol/limits.hpp"

#include <gtest/gtest.h>

namespace t31 {
namespace {

TEST(Limits, VIPLimit) {
  // Levels outside 0 to 6 give 0. 4294967299 would become 3 if cut to 32 bits, so its row catches
  // a narrowing conversion.
  const std::pair<std::int64_t, int> table[] = {
      {0, 64},   {1, 128},  {2, 256}, {3, 512}, {4, 1024}, {5, 2048}, {6, 5120},
      {-1, 0},   {7, 0},    {INT64_MIN, 0},     {INT64_MAX, 0},       {4294967296 + 3, 0}};
  for (auto [level, want] : table) EXPECT_EQ(VIPLimit(level), want) << level;
}

TEST(Limits, UDPIdleTimeout) {
  using std::chrono::seconds;
  // The short timeout needs a clean host split and the port text 53 exactly; 053 does not count.
  const std::pair<const char*, seconds> table[] = {
      {"1.1.1.1:53", seconds(10)},
      {"[2606:4700:4700::1111]:53", seconds(10)},
      {"dns.example:53", seconds(10)},
      {"1.1.1.1:853", seconds(90)},
      {"1.1.1.1:053", seconds(90)},
      {"1.1.1.1", seconds(90)},
      {"2606:4700:4700::1111:53", seconds(90)},  // unbracketed IPv6 does not split
      {"[2606:4700:4700::1111]", seconds(90)},
      {"[::1]x:53", seconds(90)},
      {":53", seconds(10)},
      {"1.1.1.1:", seconds(90)},
      {"", seconds(90)},
  };
  for (auto [addr, want] : table) EXPECT_EQ(UDPIdleTimeout(addr), want) << addr;
}

}  // namespace
}  // namespace t31
