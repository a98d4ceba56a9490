/*
 * Checks duration parsing and formatting, then a flag parser that accepts the same durations. The
 * flag tests bind five flags to plain variables; Parse fills those, leaves the remaining words in
 * Args, and on failure returns an error and writes to the given stream. Messages and usage are
 * compared whole.
 */
#include "base/flags.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/duration.hpp"

namespace t31 {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Duration, ParsesWhatTheFlagAccepts) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // Both UTF-8 spellings of the micro sign are accepted beside us, fractions are exact down to
  // 0.000000001s = 1ns, and the two ends of the int64 nanosecond range fit.
  const Case ok[] = {
      {"0", 0ns},          {"-0", 0ns},         {"+0", 0ns},           {"2m", 2min},
      {"1h30m", 90min},    {"1.5s", 1500ms},    {"-1.5h", -90min},     {".5s", 500ms},
      {"5.s", 5s},         {"300ms", 300ms},    {"10us", 10us},        {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us}, {"7ns", 7ns},      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns}, {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const Case& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // Only zero may lack a unit, and a sign may stand only in front. 9223372036854775808ns is one
  // past INT64_MAX, and 2562048h is 9223372800s, above the limit of about 9223372036.85s.
  const char* bad[] = {"", "-", "1", "s", ".s", "1.2.3s", "1x", "1hh", "3 s", "1s ", "+-1s",
                       "9223372036854775808ns", "2562048h", "1e3s", "1m-1s"};
  for (const char* b : bad) {
    auto d = ParseDuration(b);
    EXPECT_FALSE(d.has_value()) << "accepted \"" << b << "\"";
  }
  EXPECT_EQ(ParseDuration("1").error().text(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1d").error().text(), "time: unknown unit \"d\" in duration \"1d\"");
}

TEST(Duration, FormatRoundTrips) {
  // INT64_MIN is the hard case: its magnitude does not fit in int64, so simply negating it would
  // overflow.
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 1500ns, 2min, 90min + 500ms, -3s, nanoseconds(INT64_MIN)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
}

struct Flags {
  std::string config, user;
  int64_t proxy = 0;
  nanoseconds duration{};
  bool check = false;
  FlagSet set{"t31"};
  // The set keeps pointers to the members above, so a copied Flags would still write into the
  // original; each test makes a fresh one in place.
  Flags() {
    set.String(&config, "config", "client.json", "配置");
    set.String(&user, "user", "", "用户名");
    set.Int64(&proxy, "proxy", 0, "出口");
    set.Duration(&duration, "duration", 0ns, "时长");
    set.Bool(&check, "check", false, "检测");
  }
};

TEST(Flags, Syntax) {
  Flags f;
  std::ostringstream err;
  // A bool flag does not take the next word, so rest is the first plain argument and ends flag
  // parsing; the later -user x lands in Args and user stays bob.
  ASSERT_TRUE(f.set.Parse({"--config=a.json", "-user", "bob", "-proxy=-7", "--duration", "1h30m", "-check", "rest", "-user", "x"}, err));
  EXPECT_EQ(f.config, "a.json");
  EXPECT_EQ(f.user, "bob");
  EXPECT_EQ(f.proxy, -7);
  EXPECT_EQ(f.duration, 90min);
  EXPECT_TRUE(f.check);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"rest", "-user", "x"}));
  EXPECT_TRUE(err.str().empty());

  Flags g;
  // A bool takes an explicit value through =, and -- is dropped while the words after it stay
  // unparsed, so proxy keeps 0.
  ASSERT_TRUE(g.set.Parse({"-check=false", "--", "-proxy", "3"}, err));
  EXPECT_FALSE(g.check);
  EXPECT_EQ(g.proxy, 0);
  EXPECT_EQ(g.config, "client.json");
  EXPECT_EQ(g.set.Args(), (std::vector<std::string>{"-proxy", "3"}));

  Flags h;  // a lone "-" is an argument, not a flag; "=" values may be empty
  ASSERT_TRUE(h.set.Parse({"-user=", "-", "-check"}, err));
  EXPECT_EQ(h.user, "");
  EXPECT_FALSE(h.check);
  EXPECT_EQ(h.set.Args(), (std::vector<std::string>{"-", "-check"}));
}

TEST(Flags, ErrorsWriteMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-gui-internal"}, "flag provided but not defined: -gui-internal"},
      {{"-proxy", "abc"}, "invalid value \"abc\" for flag -proxy: parse error"},
      {{"-proxy=0x10"}, "invalid value \"0x10\" for flag -proxy: parse error"},
      {{"-proxy", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -proxy: value out of range"},
      {{"-duration", "5"}, "invalid value \"5\" for flag -duration: time: missing unit in duration \"5\""},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
      {{"-user"}, "flag needs an argument: -user"},
      {{"---user"}, "bad flag syntax: ---user"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Flags f;
    std::ostringstream err;
    auto st = f.set.Parse(c.args, err);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_FALSE(st.error().is(FlagSet::ErrHelp()));
    EXPECT_EQ(err.str(), c.message + "\n" + f.set.Usage());
  }
  // Help is not among the defined flags, yet it is reported as its own error and prints the usage
  // with no message line.
  for (const char* help : {"-h", "--help", "-help"}) {
    Flags f;
    std::ostringstream err;
    auto st = f.set.Parse({help}, err);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(FlagSet::ErrHelp()));
    EXPECT_EQ(err.str(), f.set.Usage());
  }
}

// A default is shown only when it is not the zero or empty value, so config alone has one here,
// and a bool has no type word.
TEST(Flags, UsageListsFlagsInDefinitionOrder) {
  Flags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of t31:\n"
            "  -config string\n    \t配置 (default \"client.json\")\n"
            "  -user string\n    \t用户名\n"
            "  -proxy int\n    \t出口\n"
            "  -duration duration\n    \t时长\n"
            "  -check\n    \t检测\n");
}

}  // namespace
}  // namespace t31
