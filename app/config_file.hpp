#pragma once
// The configuration file client.json: the service's address and public key, read from the file
// that -config names or, with "-config -", from the first line of standard input.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31 {

struct Session;

struct ClientConfig {
  std::string ServerURL;        // "server_url"
  std::string ServerPublicKey;  // "server_public_key"
  // Members the file does not have (or has as null), for the messages about their values.
  bool urlMissing = true, keyMissing = true;
};

// The configuration that `path` (the -config value) names. "-" reads it from the first line of
// standard input, ahead of the password: the window hands its workers the configuration this way,
// from its own memory, so a worker that runs with administrator rights never signs in to whatever
// a file that the unelevated user can rewrite names. Errors name the source, and for JSON the
// line and column of the first error.
boost::asio::awaitable<Result<ClientConfig>> loadConfig(Session& s, const std::string& path);

// The configuration's source as the messages name it: the path, or "standard input" for "-".
std::string configSourceName(const std::string& path);

// Client::New's error about a value of `c` (read from `source`), with a note when the value is not
// in the configuration at all or is empty.
Error configValueError(const Error& e, const std::string& source, const ClientConfig& c);

}  // namespace t31
