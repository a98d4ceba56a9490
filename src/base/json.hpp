#pragma once
// JSON helpers for the service's records, on Boost.JSON.
//
// Writing: build a boost::json::object key by key in the record's own order (Boost.JSON keeps
// insertion order). Put() always writes the key; PutOmitEmpty() leaves it out for 0 and "";
// optionals are written as null when absent.
//
// Reading: a Reader looks keys up exactly first, then without regard to ASCII letter case.
// Unknown keys are ignored, a missing key or null leaves the field as it is (its zero value),
// null leaves an optional absent. A value of the wrong JSON type is an error, and integers must
// be integral and fit in a signed 64-bit integer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/timefmt.hpp"

namespace t31::json {

// Parses one JSON text (the whole input; trailing non-space is an error).
Result<boost::json::value> Parse(std::string_view text);
// Compact text of a value (no spaces, keys in insertion order).
std::string Serialize(const boost::json::value& v);

// The value as an object, or an error naming what it is instead ("json: cannot decode array
// into object").
Result<const boost::json::object*> AsObject(const boost::json::value& v);

void Put(boost::json::object& o, std::string_view key, std::int64_t v);
void Put(boost::json::object& o, std::string_view key, std::string_view v);
void Put(boost::json::object& o, std::string_view key, const std::optional<std::int64_t>& v);
void Put(boost::json::object& o, std::string_view key, const std::optional<Time>& v);
void Put(boost::json::object& o, std::string_view key, const Time& v);
void PutOmitEmpty(boost::json::object& o, std::string_view key, std::int64_t v);
void PutOmitEmpty(boost::json::object& o, std::string_view key, std::string_view v);
// Keep string literals from choosing the bool-like integer overload.
inline void Put(boost::json::object& o, std::string_view key, const char* v) {
  Put(o, key, std::string_view(v));
}
inline void PutOmitEmpty(boost::json::object& o, std::string_view key, const char* v) {
  PutOmitEmpty(o, key, std::string_view(v));
}

// Reads fields of one JSON object. The object must outlive the Reader.
class Reader {
 public:
  explicit Reader(const boost::json::object& o) : o_(&o) {}

  // The value under `key` (exact match preferred, then ASCII case-insensitive), or nullptr.
  const boost::json::value* Find(std::string_view key) const;

  Status Get(std::string_view key, std::int64_t& out) const;
  Status Get(std::string_view key, std::string& out) const;
  Status Get(std::string_view key, bool& out) const;
  Status Get(std::string_view key, std::optional<std::int64_t>& out) const;
  Status Get(std::string_view key, std::optional<std::string>& out) const;
  Status Get(std::string_view key, Time& out) const;
  Status Get(std::string_view key, std::optional<Time>& out) const;

 private:
  const boost::json::object* o_;
};

// A JSON number as a signed 64-bit integer: integral and in range, or an error.
Result<std::int64_t> ToInt64(const boost::json::value& v);

}  // namespace t31::json
