/*
 * Reads the relay switches afresh from the control file on each call, starting from the defaults,
 * which are returned unchanged when the file gives nothing usable.
 */
#include "service/relay_switches.hpp"

#include "base/json.hpp"
#include "service/switches.hpp"

namespace t31::service {

RelaySwitches RelaySwitches::Load(const std::filesystem::path& file) {
  RelaySwitches s;
  auto o = ReadSwitchFile(file);
  if (!o) return s;
  json::Reader r(*o);
  std::int64_t status = 0, body = -1;
  (void)r.Get("relay_refuse", s.refuse);
  (void)r.Get("relay_text_frame", s.textFrame);
  (void)r.Get("relay_text_noise", s.textNoise);
  (void)r.Get("relay_version", s.version);
  (void)r.Get("relay_ignore_open", s.ignoreOpen);
  (void)r.Get("resolver_status", status);
  (void)r.Get("resolver_body_bytes", body);
  (void)r.Get("dns_no_records", s.dnsNoRecords);
  (void)r.Get("ipv6_unreachable", s.ipv6Unreachable);
  s.resolverStatus = StatusSwitch(status, s.resolverStatus);
  // The initial -1 is out of range and leaves the length unset; 0 is a valid length and is kept.
  if (body >= 0 && body <= 1000000) s.resolverBodyBytes = static_cast<std::size_t>(body);
  return s;
}

}  // namespace t31::service
