/*
 * Exercises the JSON helpers in both directions. Parse turns text into a value or an empty result,
 * and ToInt64, AsObject and Reader then convert that value, reporting a mismatch through what they
 * return instead of throwing. Put and PutOmitEmpty work the other way: they fill an object in call
 * order, and Serialize writes it out.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace t31 {
namespace {

TEST(Json, ToInt64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case table[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // parsed as uint64, out of range
      {"18446744073709551615", std::nullopt},
      {"1e3", 1000},  // integral, in range
      {"2.0", 2},
      {"1.5", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e400", std::nullopt},  // parse error or infinite
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : table) {
    auto v = json::Parse(c.text);
    // 1e400 may fail here or later in ToInt64, so a text that does not parse passes as long as its
    // row expects no value.
    if (!v) {
      EXPECT_FALSE(c.want.has_value()) << c.text;
      continue;
    }
    auto n = json::ToInt64(*v);
    EXPECT_EQ(n.has_value(), c.want.has_value()) << c.text;
    if (n && c.want) {
      EXPECT_EQ(*n, *c.want) << c.text;
    }
  }
}

TEST(Json, ParseRefusesBadTextWithoutThrowing) {
  for (const char* bad : {"", "{", "{} x", "[1,]", "{\"a\":1,}", "nul"}) {
    EXPECT_FALSE(json::Parse(bad).has_value()) << bad;
  }
  // An array is valid JSON, so Parse succeeds and the refusal comes from AsObject.
  EXPECT_FALSE(json::AsObject(*json::Parse("[]")).has_value());
}

TEST(Json, ReaderLookupAndTypes) {
  // "Name" comes first but differs in case, so the exact spelling must win over it. "COUNT" and
  // "flag" have one spelling each, and the lookups of "count" and "FLAG" must find them by
  // ignoring case.
  auto v = json::Parse(R"({"Name":"folded","name":"exact","COUNT":3,"flag":true,"opt":null,"s":7})");
  ASSERT_TRUE(v.has_value());
  json::Reader rd(v->as_object());

  std::string name;
  ASSERT_TRUE(rd.Get("name", name).has_value());
  EXPECT_EQ(name, "exact");
  std::int64_t count = 0;
  ASSERT_TRUE(rd.Get("count", count).has_value());
  EXPECT_EQ(count, 3);
  bool flag = false;
  ASSERT_TRUE(rd.Get("FLAG", flag).has_value());
  EXPECT_TRUE(flag);

  // Missing keys and null leave plain fields unchanged; null empties optionals.
  std::int64_t untouched = 9;
  ASSERT_TRUE(rd.Get("absent", untouched).has_value());
  ASSERT_TRUE(rd.Get("opt", untouched).has_value());
  EXPECT_EQ(untouched, 9);
  std::optional<std::string> opt = "x";
  ASSERT_TRUE(rd.Get("opt", opt).has_value());
  EXPECT_FALSE(opt.has_value());
  std::optional<std::int64_t> missing = 4;
  ASSERT_TRUE(rd.Get("absent", missing).has_value());
  EXPECT_EQ(missing, 4);

  // Wrong types are errors.
  std::string s;
  EXPECT_FALSE(rd.Get("s", s).has_value());
  EXPECT_FALSE(rd.Get("name", count).has_value());
  EXPECT_FALSE(rd.Get("count", flag).has_value());
  // The stored value has the right JSON type, a string, but "exact" is no timestamp, so reading it
  // as a Time still fails.
  std::optional<Time> t;
  EXPECT_FALSE(rd.Get("name", t).has_value());
}

TEST(Json, WritersKeepOrderAndOmitEmpty) {
  boost::json::object o;
  json::PutOmitEmpty(o, "z", std::int64_t(0));
  json::PutOmitEmpty(o, "y", "");
  json::Put(o, "b", std::int64_t(0));
  json::Put(o, "a", "");
  json::PutOmitEmpty(o, "c", std::int64_t(-1));
  // Put keeps the key of an empty optional and writes null, where PutOmitEmpty drops zero and
  // empty values.
  json::Put(o, "n", std::optional<std::int64_t>());
  json::Put(o, "t", std::optional<Time>());
  json::Put(o, "u", "\x01\"\xe4\xb8\xad");
  EXPECT_EQ(json::Serialize(o), R"({"b":0,"a":"","c":-1,"n":null,"t":null,"u":"\u0001\"中"})");
}

}  // namespace
}  // namespace t31
