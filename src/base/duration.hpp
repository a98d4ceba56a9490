#pragma once
// Time spans written as signed decimal numbers with units, e.g. "2m", "1h30m", "-1.5s", "0".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31 {

// Accepts an optional sign, then one or more parts of a decimal number (a fraction allowed) and a
// unit (ns, us, µs, μs, ms, s, m, h); a bare "0" is zero. Everything else is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form that ParseDuration reads back, e.g. "1h30m0s", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace t31
