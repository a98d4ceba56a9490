#pragma once
// A small parser for the absolute URLs this client deals with (the configured server address and
// the addresses derived from it). It splits, it does not normalise.
#include <optional>
#include <string>
#include <string_view>

namespace t31 {

struct ServerURL {
  std::string scheme;    // lower case
  bool hasUserInfo = false;
  std::string host;      // without the square brackets of an IPv6 literal
  bool ipv6 = false;     // the host was written in square brackets
  bool hasPort = false;  // a ':' followed the host (the port may still be empty)
  std::string port;      // digits only
  std::string path;      // "" or starting with '/'
  bool hasQuery = false;
  bool hasFragment = false;

  // The port to connect to: the given one, or 443 for https/wss, 80 otherwise.
  std::string effectivePort() const;
  // host[:port] as it goes in a Host header (brackets kept for IPv6).
  std::string authority() const;
};

// nullopt when `text` is not an absolute URL with a well-formed authority.
std::optional<ServerURL> ParseServerURL(std::string_view text);

}  // namespace t31
