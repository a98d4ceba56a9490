#pragma once
// The JSON records exchanged with the service. Writers put keys in the order the fields are
// declared here; readers follow the rules of base/json.hpp (case-insensitive keys, unknown keys
// ignored, missing key = zero value, null = absent).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace t31 {

// The plaintext of every API call. Every key but "op" is left out when empty.
struct Request {
  std::int64_t AmountUnits = 0;    // "amount_units"
  std::int64_t ExpectedPrice = 0;  // "expected_price_micro"
  std::string RequestKey;          // "request_key"
  std::string ClientVersion;       // "client_version"
  std::int64_t PlanID = 0;         // "plan_id"
  std::string Op;                  // "op" (always written)
  std::string Username;            // "username"
  std::string Password;            // "password" (secret: callers cleanse their copies)
  std::string Token;               // "token"
};

// The refusal reply {"error": text}.
struct failure {
  std::string Error;  // "error"
};

// The account's figures. All seven keys are always written; absent optionals as null.
struct AccountStatus {
  std::int64_t VIP = 0;                             // "vip_level"
  std::int64_t ConcurrencyLimit = 0;                // "concurrency_limit"
  std::optional<std::int64_t> ConcurrencyActive;    // "concurrency_active"
  std::int64_t TrafficLimit = 0;                    // "traffic_limit_bytes"
  std::int64_t TrafficUsed = 0;                     // "traffic_used_bytes"
  std::optional<Time> ExpiresAt;                    // "expires_at"
  std::string ServiceError;                         // "service_error"
};

// The reply of "login": the AccountStatus keys stand flat at the top level, ahead of these.
struct Login : AccountStatus {
  std::int64_t UserID = 0;             // "user_id"
  std::string Username;                // "username"
  std::string Token;                   // "token"
  std::string PrivateKey;              // "private_key" (standard Base64 of 32 bytes; secret)
  std::string PublicKey;               // "public_key"
  std::string Expires;                 // "expires" (RFC 3339 text, kept as sent)
  std::optional<Time> AccountExpires;  // "account_expires"
};

// One exit.
struct Proxy {
  std::int64_t ID = 0;         // "id"
  std::string IP;              // "ip"
  std::int64_t Port = 0;       // "port"
  std::int64_t LatencyMS = 0;  // "latency_ms"
};

// The payload of a relay's first handshake message.
struct RelayRequest {
  std::string ClientVersion;  // "client_version" (left out when empty)
  std::string Token;          // "token"
  std::int64_t ProxyID = 0;   // "proxy_id"
  std::string Network;        // "network": "tcp" or "udp"
  std::string Target;         // "target": host:port, IPv6 hosts in brackets
};

boost::json::value ToJSON(const Request& r);
boost::json::value ToJSON(const failure& r);
boost::json::value ToJSON(const AccountStatus& r);
boost::json::value ToJSON(const Login& r);
boost::json::value ToJSON(const Proxy& r);
boost::json::value ToJSON(const RelayRequest& r);
boost::json::value ToJSON(const std::vector<Proxy>& r);

// Decoders fill `out` from `v` (which must be an object, or an array for the Proxy list; null
// leaves `out` unchanged). On error `out` may be partly filled.
Status FromJSON(const boost::json::value& v, Request& out);
Status FromJSON(const boost::json::value& v, failure& out);
Status FromJSON(const boost::json::value& v, AccountStatus& out);
Status FromJSON(const boost::json::value& v, Login& out);
Status FromJSON(const boost::json::value& v, Proxy& out);
Status FromJSON(const boost::json::value& v, RelayRequest& out);
Status FromJSON(const boost::json::value& v, std::vector<Proxy>& out);

// Compact JSON text of a record.
template <class T>
std::string Marshal(const T& r) {
  return json::Serialize(ToJSON(r));
}

// A record from JSON text.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return fail(v.error());
  T out{};
  if (auto st = FromJSON(*v, out); !st) return fail(st.error());
  return out;
}

// The service's refusal text when `reply` is an object with a non-empty text under "error";
// nullopt for anything else (an array, a missing, empty or non-text "error").
std::optional<std::string> RefusalText(const boost::json::value& reply);
std::optional<std::string> RefusalText(std::string_view reply);

}  // namespace t31
