/*
 * Splits a server address into scheme, host, port and path, and puts the pieces back together for
 * connecting. The parser works left to right on views of the text, and any malformed piece yields
 * nullopt rather than a partial result. An empty host passes, so callers check for it, as
 * OpenRelay does.
 */
#include "client/server_url.hpp"

#include <algorithm>
#include <cctype>

namespace t31 {
namespace {
// Without the cast, bytes from 0x80 up would be negative where char is signed and count as control
// characters.
bool isControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }
}  // namespace

std::string ServerURL::effectivePort() const {
  if (!port.empty()) return port;
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

std::string ServerURL::authority() const {
  // Brackets were stripped in parsing; they return here so the address's colons stay apart from
  // the port's.
  std::string a = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) a += ":" + port;
  return a;
}

std::optional<ServerURL> ParseServerURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), isControlOrSpace)) return std::nullopt;
  ServerURL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; i++) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);

  // The last '@' ends the user info, which is dropped; only its presence is recorded.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.hasUserInfo = true;
    auth = auth.substr(at + 1);
  }
  std::string_view hostPart = auth, portPart;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = auth.substr(1, close - 1);
    u.ipv6 = true;
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      // "host:" sets hasPort but leaves port empty, so effectivePort still falls back to the
      // scheme's default.
      u.hasPort = true;
      portPart = after.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    hostPart = auth.substr(0, colon);
    u.hasPort = true;
    portPart = auth.substr(colon + 1);
  }
  // Splitting at the last colon turns "a:b:1" into host "a:b", which is refused here; IPv6 needs
  // brackets.
  if (hostPart.find_first_of("[]@:") != std::string_view::npos && !u.ipv6) return std::nullopt;
  // Five digits at most keeps std::stoul from overflowing and throwing; 99999 gets through to the
  // range check.
  if (portPart.size() > 5 ||
      !std::all_of(portPart.begin(), portPart.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (!portPart.empty() && std::stoul(std::string(portPart)) > 65535) return std::nullopt;
  u.host = hostPart;
  u.port = portPart;

  size_t q = tail.find_first_of("?#");
  u.path = tail.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view qf = tail.substr(q);
    // Whichever mark comes first decides: "?a#b" sets both flags, "#a?b" only hasFragment.
    u.hasQuery = qf.front() == '?';
    u.hasFragment = qf.find('#') != std::string_view::npos;
  }
  return u;
}

}  // namespace t31
