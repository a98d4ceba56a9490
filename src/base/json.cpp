/*
 * Converts between JSON text, Boost.JSON values and typed record fields, reporting bad input as
 * error results. On the way in, text goes through Parse and AsObject to a Reader, whose Get
 * overloads share Find for the lookup and ToInt64 for integers. They write to the caller's
 * variable only once the value has been decoded, so a failed read leaves it as it was. On the way
 * out, the Put overloads fill an object that Serialize turns into text.
 */
#include "base/json.hpp"

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace t31::json {
namespace {

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::unexpected<Error> mismatch(const boost::json::value& v, std::string_view key, std::string_view want) {
  return fail("json: cannot decode " + std::string(kindName(v)) + " into field \"" + std::string(key) +
              "\" of type " + std::string(want));
}

// Folds only A to Z, by adding 32; other bytes, including those of UTF-8 sequences, must match
// exactly. Comparing sizes first keeps b[i] in range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return fail(Error::fromCode(ec, "json: " + ec.message()));
  return v;
}

std::string Serialize(const boost::json::value& v) { return boost::json::serialize(v); }

Result<const boost::json::object*> AsObject(const boost::json::value& v) {
  if (const auto* o = v.if_object()) return o;
  return fail("json: cannot decode " + std::string(kindName(v)) + " into object");
}

Result<std::int64_t> ToInt64(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return v.get_int64();
    case boost::json::kind::uint64:
      // An unsigned value is accepted up to 9223372036854775807; one more would not fit the signed
      // result.
      if (v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(v.get_uint64());
      }
      return fail("json: number " + serialize(v) + " overflows int64");
    // Numbers written with a fraction or exponent arrive as doubles, so 1e3 is accepted as 1000
    // while 1.5 is refused. The range must be tested before the cast, because converting a double
    // that does not fit is undefined behaviour. The lower bound is inclusive since -2^63 itself
    // fits.
    case boost::json::kind::double_: {
      double d = v.get_double();
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::int64_t(d);
      }
      return fail("json: number " + serialize(v) + " is not a 64-bit integer");
    }
    default: return fail("json: cannot decode " + std::string(kindName(v)) + " into int64");
  }
}

// Assigning through o[key] adds the key at the end or, if it is already there, replaces its value.
void Put(boost::json::object& o, std::string_view key, std::int64_t v) { o[key] = v; }
void Put(boost::json::object& o, std::string_view key, std::string_view v) { o[key] = v; }
void Put(boost::json::object& o, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) o[key] = *v; else o[key] = nullptr;
}
void Put(boost::json::object& o, std::string_view key, const Time& v) { o[key] = FormatRFC3339(v); }
void Put(boost::json::object& o, std::string_view key, const std::optional<Time>& v) {
  if (v) Put(o, key, *v); else o[key] = nullptr;
}
// Leaving a key out does not erase it: a value stored earlier under the same key stays.
void PutOmitEmpty(boost::json::object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
void PutOmitEmpty(boost::json::object& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o[key] = v;
}

const boost::json::value* Reader::Find(std::string_view key) const {
  if (const auto* v = o_->if_contains(key)) return v;
  // If several keys differ only in case and none matches exactly, the first in the object's order
  // wins. The returned pointer refers into the object, so changing the object may invalidate it.
  for (const auto& kv : *o_) {
    if (equalFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

Status Reader::Get(std::string_view key, std::int64_t& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  // Checked before ToInt64 so that a wrong type names the field and the wanted type; range and
  // fraction errors are wrapped with the field name below.
  if (!v->is_number()) return mismatch(*v, key, "int64");
  auto n = ToInt64(*v);
  if (!n) return fail(wrap("json: field \"" + std::string(key) + "\": ", n.error()));
  out = *n;
  return {};
}

Status Reader::Get(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  const auto* s = v->if_string();
  if (!s) return mismatch(*v, key, "string");
  out.assign(s->data(), s->size());
  return {};
}

Status Reader::Get(std::string_view key, bool& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  const auto* b = v->if_bool();
  if (!b) return mismatch(*v, key, "bool");
  out = *b;
  return {};
}

Status Reader::Get(std::string_view key, std::optional<std::int64_t>& out) const {
  const auto* v = Find(key);
  // Unlike in the plain overloads, missing and null differ here: a missing key keeps what out
  // held, null clears it.
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  // Decoding into a temporary through the plain overload keeps out untouched on failure. That
  // overload looks the key up again, and its own null case cannot occur at this point.
  std::int64_t n = 0;
  if (auto st = Get(key, n); !st) return st;
  out = n;
  return {};
}

Status Reader::Get(std::string_view key, std::optional<std::string>& out) const {
  const auto* v = Find(key);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = Get(key, s); !st) return st;
  out = std::move(s);
  return {};
}

Status Reader::Get(std::string_view key, Time& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  const auto* s = v->if_string();
  if (!s) return mismatch(*v, key, "time");
  auto t = ParseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return fail(wrap("json: field \"" + std::string(key) + "\": ", t.error()));
  out = *t;
  return {};
}

Status Reader::Get(std::string_view key, std::optional<Time>& out) const {
  const auto* v = Find(key);
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  // Both the instant and its offset come from the text, and out is replaced only after the whole
  // time has parsed.
  Time t;
  if (auto st = Get(key, t); !st) return st;
  out = t;
  return {};
}

}  // namespace t31::json
