/*
 * Converts the protocol's records to and from Boost.JSON values, one pair of overloads per record.
 * Writing builds a fresh object key by key in call order, while decoding checks the shape of the
 * value first and then fills the caller's record one key at a time until a step fails. The account
 * keys are handled by one shared pair of helpers, so a login reply and a plain account reply
 * cannot drift apart. The refusal lookup at the end is built on the same decoders. No state
 * outlives a call, so calls may come in any order.
 */
#include "protocol/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace t31 {
namespace {

using json::Put;
using json::PutOmitEmpty;

// Runs each reader step in turn and stops at the first error.
template <class... Steps>
Status all(Steps... steps) {
  // The fold over && short-circuits: each step overwrites st, and the first failed one stays in it
  // because no later step runs. With no steps at all, st keeps its default, which is success.
  Status st;
  ((st = steps()) && ...);
  return st;
}

// `v` as an object; `*o` stays null for JSON null, which leaves a record unchanged.
Status objectOf(const boost::json::value& v, const boost::json::object*& o) {
  // Cleared first so that a caller can tell the outcomes apart: an error status, success with a
  // null pointer (JSON null), or success with an object to read.
  o = nullptr;
  if (v.is_null()) return {};
  auto r = json::AsObject(v);
  if (!r) return fail(r.error());
  // A borrowed pointer that nobody here frees; callers use it only while `v` is alive.
  o = *r;
  return {};
}

// Takes the base type, so a Login can be passed too and its account keys land in the same flat
// object.
void putAccount(boost::json::object& o, const AccountStatus& r) {
  Put(o, "vip_level", r.VIP);
  Put(o, "concurrency_limit", r.ConcurrencyLimit);
  Put(o, "concurrency_active", r.ConcurrencyActive);
  Put(o, "traffic_limit_bytes", r.TrafficLimit);
  Put(o, "traffic_used_bytes", r.TrafficUsed);
  Put(o, "expires_at", r.ExpiresAt);
  Put(o, "service_error", r.ServiceError);
}

Status readAccount(const json::Reader& rd, AccountStatus& out) {
  // The lambdas capture by reference, which is sound because all() runs them before this function
  // returns.
  return all([&] { return rd.Get("vip_level", out.VIP); },
             [&] { return rd.Get("concurrency_limit", out.ConcurrencyLimit); },
             [&] { return rd.Get("concurrency_active", out.ConcurrencyActive); },
             [&] { return rd.Get("traffic_limit_bytes", out.TrafficLimit); },
             [&] { return rd.Get("traffic_used_bytes", out.TrafficUsed); },
             [&] { return rd.Get("expires_at", out.ExpiresAt); },
             [&] { return rd.Get("service_error", out.ServiceError); });
}

}  // namespace

boost::json::value ToJSON(const Request& r) {
  boost::json::object o;
  PutOmitEmpty(o, "amount_units", r.AmountUnits);
  PutOmitEmpty(o, "expected_price_micro", r.ExpectedPrice);
  PutOmitEmpty(o, "request_key", r.RequestKey);
  PutOmitEmpty(o, "client_version", r.ClientVersion);
  PutOmitEmpty(o, "plan_id", r.PlanID);
  // Put rather than PutOmitEmpty: a request with nothing set still carries this key, and it is the
  // only one.
  Put(o, "op", r.Op);
  PutOmitEmpty(o, "username", r.Username);
  PutOmitEmpty(o, "password", r.Password);
  PutOmitEmpty(o, "token", r.Token);
  return o;
}

boost::json::value ToJSON(const failure& r) {
  boost::json::object o;
  Put(o, "error", r.Error);
  return o;
}

boost::json::value ToJSON(const AccountStatus& r) {
  boost::json::object o;
  putAccount(o, r);
  return o;
}

boost::json::value ToJSON(const Login& r) {
  boost::json::object o;
  // Must come before the other keys, since insertion order is what puts the account keys ahead of
  // them in the text.
  putAccount(o, r);
  Put(o, "user_id", r.UserID);
  Put(o, "username", r.Username);
  Put(o, "token", r.Token);
  Put(o, "private_key", r.PrivateKey);
  Put(o, "public_key", r.PublicKey);
  Put(o, "expires", r.Expires);
  Put(o, "account_expires", r.AccountExpires);
  return o;
}

boost::json::value ToJSON(const Proxy& r) {
  boost::json::object o;
  Put(o, "id", r.ID);
  Put(o, "ip", r.IP);
  Put(o, "port", r.Port);
  Put(o, "latency_ms", r.LatencyMS);
  return o;
}

boost::json::value ToJSON(const RelayRequest& r) {
  boost::json::object o;
  PutOmitEmpty(o, "client_version", r.ClientVersion);
  Put(o, "token", r.Token);
  // Written even when it is 0; in this record only the client version may be left out.
  Put(o, "proxy_id", r.ProxyID);
  Put(o, "network", r.Network);
  Put(o, "target", r.Target);
  return o;
}

boost::json::value ToJSON(const std::vector<Proxy>& r) {
  boost::json::array a;
  a.reserve(r.size());
  for (const auto& p : r) a.push_back(ToJSON(p));
  // An empty list gives an empty array, not null.
  return a;
}

Status FromJSON(const boost::json::value& v, Request& out) {
  const boost::json::object* o;
  // One test covers two exits: a value of the wrong type returns its error, and JSON null returns
  // success with `out` untouched. Past this line `o` is not null.
  if (auto st = objectOf(v, o); !st || !o) return st;
  json::Reader rd(*o);
  return all([&] { return rd.Get("amount_units", out.AmountUnits); },
             [&] { return rd.Get("expected_price_micro", out.ExpectedPrice); },
             [&] { return rd.Get("request_key", out.RequestKey); },
             [&] { return rd.Get("client_version", out.ClientVersion); },
             [&] { return rd.Get("plan_id", out.PlanID); },
             [&] { return rd.Get("op", out.Op); },
             [&] { return rd.Get("username", out.Username); },
             [&] { return rd.Get("password", out.Password); },
             [&] { return rd.Get("token", out.Token); });
}

Status FromJSON(const boost::json::value& v, failure& out) {
  const boost::json::object* o;
  if (auto st = objectOf(v, o); !st || !o) return st;
  return json::Reader(*o).Get("error", out.Error);
}

Status FromJSON(const boost::json::value& v, AccountStatus& out) {
  const boost::json::object* o;
  if (auto st = objectOf(v, o); !st || !o) return st;
  return readAccount(json::Reader(*o), out);
}

Status FromJSON(const boost::json::value& v, Login& out) {
  const boost::json::object* o;
  if (auto st = objectOf(v, o); !st || !o) return st;
  json::Reader rd(*o);
  // `out` binds to its AccountStatus base here, so the account keys are read from the same
  // top-level object. If one of them fails, none of the login keys below is read.
  return all([&] { return readAccount(rd, out); },
             [&] { return rd.Get("user_id", out.UserID); },
             [&] { return rd.Get("username", out.Username); },
             [&] { return rd.Get("token", out.Token); },
             [&] { return rd.Get("private_key", out.PrivateKey); },
             [&] { return rd.Get("public_key", out.PublicKey); },
             [&] { return rd.Get("expires", out.Expires); },
             [&] { return rd.Get("account_expires", out.AccountExpires); });
}

Status FromJSON(const boost::json::value& v, Proxy& out) {
  const boost::json::object* o;
  if (auto st = objectOf(v, o); !st || !o) return st;
  json::Reader rd(*o);
  // If "ip" fails to decode, for example, ID is already set while Port and LatencyMS keep what
  // they held before.
  return all([&] { return rd.Get("id", out.ID); },
             [&] { return rd.Get("ip", out.IP); },
             [&] { return rd.Get("port", out.Port); },
             [&] { return rd.Get("latency_ms", out.LatencyMS); });
}

Status FromJSON(const boost::json::value& v, RelayRequest& out) {
  const boost::json::object* o;
  if (auto st = objectOf(v, o); !st || !o) return st;
  json::Reader rd(*o);
  return all([&] { return rd.Get("client_version", out.ClientVersion); },
             [&] { return rd.Get("token", out.Token); },
             [&] { return rd.Get("proxy_id", out.ProxyID); },
             [&] { return rd.Get("network", out.Network); },
             [&] { return rd.Get("target", out.Target); });
}

Status FromJSON(const boost::json::value& v, std::vector<Proxy>& out) {
  if (v.is_null()) {
    // Null empties the list, whereas for a single record it changes nothing.
    out.clear();
    return {};
  }
  const auto* a = v.if_array();
  if (!a) return fail("json: cannot decode non-array into a list of proxies");
  // Every slot starts as a default Proxy, so a null element keeps its place: [null, {"id": 7}]
  // gives two entries, the first with ID 0 and the second with ID 7.
  std::vector<Proxy> list(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (auto st = FromJSON((*a)[i], list[i]); !st) return st;
  }
  // Replaces the old contents only after every element has decoded; a bad element returns earlier
  // and leaves `out` as it was.
  out = std::move(list);
  return {};
}

std::optional<std::string> RefusalText(const boost::json::value& reply) {
  const auto* o = reply.if_object();
  if (!o) return std::nullopt;
  failure f;
  // A missing "error" key decodes successfully and leaves the text empty, so the empty check is
  // needed besides the status. A decoding error is dropped here, not passed on.
  if (!FromJSON(reply, f) || f.Error.empty()) return std::nullopt;
  return f.Error;
}

std::optional<std::string> RefusalText(std::string_view reply) {
  auto v = json::Parse(reply);
  // Text that does not parse also gives nullopt, so nullopt means only that no refusal was found,
  // not that the reply is valid.
  if (!v) return std::nullopt;
  return RefusalText(*v);
}

}  // namespace t31
