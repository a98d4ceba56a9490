#pragma once
// Times as the service writes them: RFC 3339 texts with an offset, optional fractional seconds.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31 {

// An instant together with the UTC offset it was written in, so that a time read from the
// service is written back the same way.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> UTC{};
  std::chrono::seconds Offset{0};  // local = UTC + Offset

  friend bool operator==(const Time&, const Time&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". Fractions beyond nanoseconds are truncated.
// A time outside what UTC holds (1677-09-21 to 2262-04-11) becomes the nearest instant it holds,
// with offset 0.
Result<Time> ParseRFC3339(std::string_view text);

// Formats as RFC 3339 with fractional seconds only when nonzero, trailing zeros trimmed, and
// "Z" for a zero offset ("2024-05-01T12:00:00.5+08:00").
std::string FormatRFC3339(const Time& t);

// "YYYY-MM-DD HH:MM:SS" in the machine's local time zone.
std::string FormatLocal(std::chrono::system_clock::time_point t);

}  // namespace t31
