/*
 * Converts between RFC 3339 text and an instant in UTC nanoseconds paired with its original
 * offset, and prints local clock times. Parsing checks the fixed-width date and time first, then
 * walks pos over the optional fraction and the required zone, and subtracts the offset to reach
 * UTC. Formatting goes the other way, adding the offset before splitting into date and time. Both
 * do the calendar arithmetic in whole seconds, which covers far more years than nanoseconds.
 */
#include "base/timefmt.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace t31 {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The bounds test lets callers probe any position without checking the length first; out is set
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::unexpected<Error> bad(std::string_view text, std::string_view why) {
  return fail("parsing time \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  // In the test below, the length check must stay ahead of the s[...] reads, since
  // short-circuiting is what keeps them within the text.
  int y, mo, d, h, mi, sec;
  // 2006-01-02T15:04:05
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad(s, "not in RFC 3339 form");
  }
  if (mo < 1 || mo > 12) return bad(s, "month out of range");
  // A seconds value of 60 is refused, so leap seconds do not parse.
  if (h > 23 || mi > 59 || sec > 59) return bad(s, "time out of range");
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() knows the month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return bad(s, "day out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale
    // reaches 0, and further digits are consumed without being counted.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += std::int64_t(s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad(s, "missing fractional digits");
  }

  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad(s, "bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad(s, "time zone offset out of range");
    offset = hours(oh) + minutes(om);
    // The sign covers hours and minutes together: "-03:30" becomes -12600 seconds.
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad(s, "missing time zone offset");
  }
  if (pos != s.size()) return bad(s, "extra text after time");

  // In whole seconds every year from 0000 to 9999 fits; in nanoseconds only 1677 to 2262 do. A
  // time beyond that (such as 9999-12-31 for "never") is held as the nearest instant that fits,
  // in UTC.
  const std::int64_t utc = (sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - offset).time_since_epoch().count();
  std::int64_t ns = 0;
  Time t;
  t.Offset = offset;
  // nanos is not negative, so the addition can overflow only at the upper end; the sign of utc
  // then picks the right limit in each case.
  if (__builtin_mul_overflow(utc, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    ns = utc < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    t.Offset = seconds(0);
  }
  t.UTC = sys_time<nanoseconds>(nanoseconds(ns));
  return t;
}

std::string FormatRFC3339(const Time& t) {
  // Local time in whole seconds and the fraction apart: near the ends of the nanosecond range,
  // neither the offset nor the whole seconds may fit in nanoseconds.
  std::int64_t secs = t.UTC.time_since_epoch().count() / 1'000'000'000;
  std::int64_t frac = t.UTC.time_since_epoch().count() % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative remainder. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds local = sys_seconds(seconds(secs)) + t.Offset;
  // floor, not a plain cast, keeps the time of day non-negative for dates before 1970.
  auto dp = floor<days>(local);
  year_month_day ymd{dp};
  hh_mm_ss<nanoseconds> tod{nanoseconds(local - dp) + nanoseconds(frac)};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                        int(tod.seconds().count()));
  std::string out(buf, std::size_t(n));
  // The nonzero test also guarantees that trimming stops at a digit: ".500000000" becomes ".5".
  if (auto ns = tod.subseconds().count(); ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.Offset.count() == 0) {
    out += 'Z';
  } else {
    auto off = t.Offset.count();
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -12600 prints as "-03:30". Only hours and minutes
    // are written, which is exact for parsed offsets.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>(off % 3600 / 60));
    out += buf;
  }
  return out;
}

std::string FormatLocal(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes its two arguments in the opposite order to localtime_r. Both fill
  // the caller's tm rather than a shared static one.
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace t31
