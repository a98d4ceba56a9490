/*
 * Reads a JSON switch file into a Switches value on each Load and keeps nothing between calls. If
 * there is no JSON object to read, the defaults are returned, while a number out of range leaves
 * just its own field at the default.
 */
#include "service/switches.hpp"

#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace t31::service {

std::optional<boost::json::object> ReadSwitchFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  auto v = json::Parse(buf.str());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

int StatusSwitch(std::int64_t value, int fallback) {
  return value >= 100 && value <= 599 ? static_cast<int>(value) : fallback;
}

Switches Switches::Load(const std::filesystem::path& file) {
  Switches s;
  auto o = ReadSwitchFile(file);
  if (!o) return s;
  json::Reader r(*o);
  std::int64_t status = 0, delay = 0;
  (void)r.Get("http_status", status);
  (void)r.Get("redirect", s.redirect);
  (void)r.Get("oversize_body", s.oversizeBody);
  (void)r.Get("other_static_key", s.otherStaticKey);
  (void)r.Get("unpadded_public_key", s.unpaddedPublicKey);
  (void)r.Get("service_error", s.serviceError);
  (void)r.Get("session_expired", s.sessionExpired);
  (void)r.Get("delay_ms", delay);
  (void)r.Get("pay_orders", s.payOrders);
  (void)r.Get("expire_orders", s.expireOrders);
  // Entries are checked one by one, so {"a": "no", "b": 5, "c": ""} refuses a alone.
  if (const auto* refuse = r.Find("refuse"); refuse && refuse->is_object()) {
    for (auto& kv : refuse->as_object()) {
      if (kv.value().is_string() && !kv.value().as_string().empty()) {
        s.refuse[std::string(kv.key())] = std::string(kv.value().as_string());
      }
    }
  }
  s.httpStatus = StatusSwitch(status, s.httpStatus);
  // The range is tested on the 64-bit value, so the cast to int cannot lose digits: 30000 is
  // taken, while 30001 and -1 leave the delay at 0.
  if (delay > 0 && delay <= 30000) s.delayMs = static_cast<int>(delay);
  return s;
}

}  // namespace t31::service
