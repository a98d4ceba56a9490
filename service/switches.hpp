#pragma once
// Test switches: misbehaviours the service can be told to show so that client tests reach their
// error paths. They are read from control.json in the state folder before every request, so a
// test (in-process or driving a subprocess) changes them by rewriting that file. A missing or
// unreadable file means "behave normally".
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace t31::service {

// The JSON object of a switch file, or nullopt when the file is missing, unreadable or not an
// object: the switches then keep their defaults.
std::optional<boost::json::object> ReadSwitchFile(const std::filesystem::path& file);
// An HTTP status switch: `value` when it is a status (100 to 599), else `fallback`.
int StatusSwitch(std::int64_t value, int fallback);

struct Switches {
  int httpStatus = 0;             // "http_status": answer every API POST with this status
  bool redirect = false;          // "redirect": answer with 302 and a Location
  bool oversizeBody = false;      // "oversize_body": answer 200 with a body of 100,000 bytes
  bool otherStaticKey = false;    // "other_static_key": run the handshake with another static key
  bool unpaddedPublicKey = false; // "unpadded_public_key": login replies drop the Base64 padding
  std::string serviceError;       // "service_error": reported in every account status
  bool sessionExpired = false;    // "session_expired": login replies report "expires" in the past
  int delayMs = 0;                // "delay_ms": wait this long before answering (0 to 30000)
  bool payOrders = false;         // "pay_orders": pending orders are paid at the account's next request
  bool expireOrders = false;      // "expire_orders": pending orders expire at the account's next request
  // "refuse": {"OP": "TEXT", …}: refuse these ops with TEXT (after the session check)
  std::map<std::string, std::string, std::less<>> refuse;

  // Reads `file`; defaults for anything missing or malformed.
  static Switches Load(const std::filesystem::path& file);
};

}  // namespace t31::service
