/*
 * Parses and prints signed time spans in nanoseconds. Parsing consumes the text one
 * number-and-unit part at a time, adds up an unsigned magnitude and applies the sign last; its
 * errors quote the original text. Printing also works on the magnitude, picks the unit by size and
 * trims trailing zeros from the fraction.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace t31 {
namespace {

Error invalid(std::string_view text) { return Error("time: invalid duration \"" + std::string(text) + "\""); }

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is stripped, so "-0" and "+0" are zero too; other numbers need a unit,
  // "00" included.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalid(text));

  const uint64_t limit = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid(text));
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (!overflow) {
        // Checked before multiplying, since whole * 10 could wrap; up to limit / 10 the product
        // plus a digit still fits in 64 bits.
        if (whole > limit / 10) overflow = true;
        whole = whole * 10 + uint64_t(s[i] - '0');
        if (whole > limit) overflow = true;
      }
      ++i;
    }
    if (overflow) return fail(invalid(text));
    bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction: kept as digits scaled by `scale`; extra digits past 1e18 are dropped.
    uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // At most 18 digits count, so frac stays below 1e18 and neither value can wrap.
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > 0;
      s.remove_prefix(i);
    }
    if (!hadWhole && !hadFrac) return fail(invalid(text));
    // Unit: everything up to the next digit or dot.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return fail(Error("time: missing unit in duration \"" + std::string(text) + "\""));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    // The whole run must match, so "ms" is not read as "m", and a sign inside the text, as in
    // "1h-5m", makes the unit unknown.
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) {
      return fail(Error("time: unknown unit \"" + std::string(u) + "\" in duration \"" + std::string(text) + "\""));
    }
    if (whole > limit / unit) return fail(invalid(text));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac/scale of a unit, computed without overflow: unit <= 3.6e12, scale <= 1e18.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit) / static_cast<long double>(scale);
      // Truncates below a nanosecond. "1.5h" has frac 5 and scale 10, which adds 1.8e12 to 3.6e12.
      v += static_cast<uint64_t>(f);
      if (v > limit) return fail(invalid(text));
    }
    total += v;
    if (total > limit) return fail(invalid(text));
  }
  // The negative range reaches one further: a magnitude of 2^63 ns is valid only with a minus
  // sign.
  if (!neg && total > limit - 1) return fail(invalid(text));
  int64_t r = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(r);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negated as unsigned because the smallest int64 has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  auto fracText = [](uint64_t value, uint64_t per, int digits) {
    std::string out = std::to_string(value / per);
    uint64_t rest = value % per;
    if (rest) {
      std::string f = std::to_string(rest);
      // Restores leading zeros lost by to_string: 1050000 ns leaves rest 50000, padded to "050000"
      // and trimmed to give "1.05ms".
      f.insert(0, size_t(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fracText(u, 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fracText(u, 1000000, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000, nanos = u % 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    std::string sec = fracText(s * 1000000000 + nanos, 1000000000, 9) + "s";
    // Once hours appear, zero minutes are written too: 3600 s gives "1h0m0s".
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace t31
