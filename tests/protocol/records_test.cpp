/*
 * Pins the JSON form of the request and reply records byte for byte, and the rules for reading
 * them back. Marshal writes keys in a fixed order, and the record decides whether an unset field
 * is left out, written as zero or written as null. Reading tolerates unknown keys, missing keys
 * and other letter case, but refuses wrong types. The expected strings spell out version 1.7.0, so
 * they must change together with Version.
 */
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include "protocol/version.hpp"

namespace t31 {
namespace {

TEST(Records, RequestKeysPerOperation) {
  auto req = [](std::string op) {
    Request r;
    r.ClientVersion = std::string(Version);
    r.Op = std::move(op);
    return r;
  };
  Request login = req("login");
  login.Username = "alice";
  login.Password = "secret";
  Request proxies = req("proxies");
  proxies.Token = "tok";
  Request order = req("create_order");
  order.AmountUnits = 20;
  order.Token = "tok";
  Request purchase = req("purchase_plan");
  purchase.ExpectedPrice = 9990000;
  purchase.RequestKey = "k1";
  purchase.PlanID = 3;
  purchase.Token = "tok";
  Request bare;  // "op" is written even when empty

  // Unset fields are left out, and the key order does not follow the order of assignment: req sets
  // the client version first, yet amount_units and expected_price_micro come before it.
  const std::pair<Request, std::string> table[] = {
      {login, R"({"client_version":"1.7.0","op":"login","username":"alice","password":"secret"})"},
      {proxies, R"({"client_version":"1.7.0","op":"proxies","token":"tok"})"},
      {order, R"({"amount_units":20,"client_version":"1.7.0","op":"create_order","token":"tok"})"},
      {purchase, R"({"expected_price_micro":9990000,"request_key":"k1","client_version":"1.7.0","plan_id":3,)"
                 R"("op":"purchase_plan","token":"tok"})"},
      {bare, R"({"op":""})"},
  };
  for (const auto& [r, want] : table) {
    EXPECT_EQ(Marshal(r), want);
    // Writing the parsed record again must give the same bytes, which catches a field that is
    // written but not read back.
    auto back = Unmarshal<Request>(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Marshal(*back), want);
  }
}

TEST(Records, AccountStatusWritesNullForAbsentOptionals) {
  AccountStatus a;
  EXPECT_EQ(Marshal(a),
            R"({"vip_level":0,"concurrency_limit":0,"concurrency_active":null,"traffic_limit_bytes":0,)"
            R"("traffic_used_bytes":0,"expires_at":null,"service_error":""})");

  a.ConcurrencyActive = 0;  // present zero is not absent
  // The quarter second and the +08:00 offset must both survive, so the time may not be converted
  // to UTC on the way.
  a.ExpiresAt = *ParseRFC3339("2025-01-31T23:59:59.25+08:00");
  std::string text = Marshal(a);
  EXPECT_NE(text.find(R"("concurrency_active":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("expires_at":"2025-01-31T23:59:59.25+08:00",)"), std::string::npos) << text;

  // null on reading leaves the optional absent, even over an earlier value.
  AccountStatus b;
  // Begins with a value so that a reader which merely skips null would leave 5 behind and fail.
  b.ConcurrencyActive = 5;
  auto v = json::Parse(R"({"concurrency_active":null,"expires_at":null,"vip_level":3})");
  ASSERT_TRUE(FromJSON(*v, b).has_value());
  EXPECT_FALSE(b.ConcurrencyActive.has_value());
  EXPECT_FALSE(b.ExpiresAt.has_value());
  EXPECT_EQ(b.VIP, 3);
}

TEST(Records, LoginIsOneFlatObject) {
  Login l;
  l.VIP = 2;
  l.ConcurrencyLimit = 256;
  l.UserID = 42;
  l.Username = "alice";
  l.Token = "tok";
  l.Expires = "2025-01-01T00:00:00Z";
  // The account fields come first and the login's own follow at the same level. Empty strings are
  // written out here, and account_expires is a field apart from expires_at, each null when absent.
  EXPECT_EQ(Marshal(l),
            R"({"vip_level":2,"concurrency_limit":256,"concurrency_active":null,"traffic_limit_bytes":0,)"
            R"("traffic_used_bytes":0,"expires_at":null,"service_error":"","user_id":42,"username":"alice",)"
            R"("token":"tok","private_key":"","public_key":"","expires":"2025-01-01T00:00:00Z",)"
            R"("account_expires":null})");

  auto got = Unmarshal<Login>(
      R"({"user_id":7,"token":"t","vip_level":5,"concurrency_active":3,"traffic_used_bytes":123,)"
      R"("service_error":"账户已过期","expires":"not a time","account_expires":"2026-02-03T04:05:06Z","extra":[1]})");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->UserID, 7);
  EXPECT_EQ(got->Token, "t");
  EXPECT_EQ(got->VIP, 5);
  EXPECT_EQ(got->ConcurrencyActive, 3);
  EXPECT_EQ(got->TrafficUsed, 123);
  EXPECT_EQ(got->ServiceError, "账户已过期");
  EXPECT_EQ(got->Expires, "not a time");  // kept as text; its reader decides
  ASSERT_TRUE(got->AccountExpires.has_value());
  EXPECT_EQ(FormatRFC3339(*got->AccountExpires), "2026-02-03T04:05:06Z");
  // The account part of a Login must be filled by the same read, so that it can be used wherever
  // an AccountStatus is expected.
  const AccountStatus& account = *got;
  EXPECT_EQ(account.VIP, 5);
}

TEST(Records, RelayRequestExactBytes) {
  RelayRequest r{std::string(Version), "tok", 9, "udp", "1.1.1.1:53"};
  EXPECT_EQ(Marshal(r),
            R"({"client_version":"1.7.0","token":"tok","proxy_id":9,"network":"udp","target":"1.1.1.1:53"})");
  // Only client_version is dropped when empty; the other four keys are written even with zero
  // values.
  RelayRequest empty;
  EXPECT_EQ(Marshal(empty), R"({"token":"","proxy_id":0,"network":"","target":""})");
}

TEST(Records, ReadingRules) {
  // Keys match regardless of letter case; an exact match wins over a case-folded one.
  auto p = Unmarshal<Proxy>(R"({"ID":1,"Ip":"203.0.113.5","PORT":443,"latency_MS":31,"unknown":{}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID, 1);
  EXPECT_EQ(p->IP, "203.0.113.5");
  EXPECT_EQ(p->Port, 443);
  EXPECT_EQ(p->LatencyMS, 31);
  // The case-folded key stands first in the text, so a reader that stops at its first match would
  // return wrong.
  auto q = Unmarshal<Proxy>(R"({"IP":"wrong","ip":"right"})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->IP, "right");

  // A missing key or null leaves the zero value.
  auto z = Unmarshal<Proxy>(R"({"id":null})");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->ID, 0);

  // Wrong JSON types and non-integers are decode errors.
  for (const char* bad : {R"({"id":"1"})", R"({"id":1.5})", R"({"id":9223372036854775808})", R"({"ip":5})",
                          R"({"port":true})", R"([])", R"("text")", R"({"id":1)"}) {
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, and must be
    // refused rather than wrapped. The last text lacks its closing brace, so it fails in parsing
    // and not on a type.
    EXPECT_FALSE(Unmarshal<Proxy>(bad).has_value()) << bad;
  }
  // A time must be RFC 3339 text: other words and a plain number are refused, while null was
  // accepted above.
  EXPECT_FALSE(Unmarshal<AccountStatus>(R"({"expires_at":"yesterday"})").has_value());
  EXPECT_FALSE(Unmarshal<AccountStatus>(R"({"expires_at":1700000000})").has_value());

  auto list = Unmarshal<std::vector<Proxy>>(R"([{"id":2,"ip":"a"},{"id":1,"ip":"b"}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The elements keep the order of the array, with id 2 before id 1; nothing is sorted.
  EXPECT_EQ((*list)[0].ID, 2);
  EXPECT_EQ((*list)[1].IP, "b");
  EXPECT_FALSE(Unmarshal<std::vector<Proxy>>(R"({"id":1})").has_value());
  // One bad element fails the whole list, so a caller does not receive a partial one.
  EXPECT_FALSE(Unmarshal<std::vector<Proxy>>(R"([{"id":"x"}])").has_value());
}

TEST(Records, RefusalText) {
  // A refusal needs a top-level object with non-empty text under error, in any letter case. Other
  // shapes, an empty string and JSON that does not parse all give nullopt, so a caller cannot tell
  // a malformed reply from one without a refusal by this result alone.
  const std::pair<const char*, std::optional<std::string>> table[] = {
      {R"({"error":"余额不足"})", "余额不足"},
      {R"({"Error":"refused","other":1})", "refused"},
      {R"({"error":""})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"([{"error":"x"}])", std::nullopt},
      {R"("error")", std::nullopt},
      {R"({"error":"x")", std::nullopt},
  };
  for (const auto& [reply, want] : table) EXPECT_EQ(RefusalText(std::string_view(reply)), want) << reply;
}

}  // namespace
}  // namespace t31
