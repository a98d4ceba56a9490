#pragma once
// Deployment settings of the service this client is built for: the host name of its web site and
// the static public key of its API server. Nothing else in the tree may spell these values.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31 {

// The service's host name, e.g. for the "please use https://…" hint.
std::string_view ServiceHost();

// The built-in server key (standard Base64 of 32 bytes) when `base` is an https URL whose host is
// the service's host name (exact bytes) on port 443 or no port; otherwise the error
// "此客户端未配置该服务器，请使用 https://<host>".
Result<std::string> builtinServerKey(std::string_view base);

}  // namespace t31
