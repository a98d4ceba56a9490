/*
 * Pins down how RFC 3339 text becomes a UTC instant in nanoseconds and how it is written back. A
 * parsed time keeps its offset beside the instant, so formatting can restore the local time of the
 * text. Malformed text gives no value, while a valid date outside the nanosecond range is clamped.
 * Local formatting depends on the time zone of the process, which its test sets first.
 */
#include "base/timefmt.hpp"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include "tests/support/env.hpp"

namespace t31 {
namespace {

using namespace std::chrono;

TEST(TimeFormat, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;       // formatted again
    std::int64_t unixNs;   // the instant
  };
  // The offset is subtracted to reach UTC: 12:00 at +08:00 is 04:00Z, so 1714564800 - 28800 =
  // 1714536000. On output, trailing zeros of the fraction disappear, and so do digits past the
  // ninth.
  const Case table[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z", 1714564800'000000000},
      {"2024-05-01T12:00:00.500+08:00", "2024-05-01T12:00:00.5+08:00", 1714536000'500000000},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z", 1714564800'000000000},
      {"2024-05-01T12:00:00.123456789123Z", "2024-05-01T12:00:00.123456789Z", 1714564800'123456789},
      {"2024-05-01T12:00:00.000000001-00:30", "2024-05-01T12:00:00.000000001-00:30", 1714566600'000000001},
      {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z", 1714564800'000000000},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199'000000000},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -500000000},
      {"2000-01-01t00:00:00z", "2000-01-01T00:00:00Z", 946684800'000000000},
      // Beyond what nanoseconds since 1970 hold: the nearest instant that fits, in UTC.
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"0000-01-01T00:00:00+23:59", "1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z", INT64_MIN},
      // The instant fits, its local time with the offset would not.
      {"2262-04-12T10:00:00+12:00", "2262-04-12T10:00:00+12:00", 9223365600'000000000},
  };
  for (const auto& c : table) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->UTC.time_since_epoch().count(), c.unixNs) << c.in;
    // In the last row the instant is 22:00 UTC on 11 April 2262, which fits. Its local time, 10:00
    // the next day, lies past the 23:47:16 limit, so adding the offset in 64-bit nanoseconds would
    // overflow.
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
}

TEST(TimeFormat, ParseRefuses) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                          "2024-05-01T12:00:60Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0800",
                          "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00Zjunk", "2024-5-01T12:00:00Z",
                          "+2024-05-01T12:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TimeFormat, Local) {
  // POSIX-style zones, which the C runtimes of both systems read.
  t31::testing::setEnv("TZ", "CST-8");
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
  // A POSIX zone counts hours west of Greenwich, so CST-8 is eight hours ahead of UTC: 22:13:20 on
  // the 14th becomes 06:13:20 on the 15th.
  EXPECT_EQ(FormatLocal(system_clock::time_point(seconds(1700000000))), "2023-11-15 06:13:20");
  t31::testing::setEnv("TZ", "UTC0");
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
  EXPECT_EQ(FormatLocal(system_clock::time_point(seconds(1700000000))), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace t31
