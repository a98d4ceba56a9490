/*
 * Holds the service's host name and server key, and gives out the key just for an https address of
 * that host.
 */
#include "client/deployment.hpp"

#include "client/server_url.hpp"

namespace t31 {
namespace {
constexpr std::string_view kServiceHost = "www.t31vpn.example";
constexpr std::string_view kServerKey = "sdFXZWwnzIJuIy33vBD4jAh5+lJcjyZyKkAAA97MxkM=";
}  // namespace

std::string_view ServiceHost() { return kServiceHost; }

Result<std::string> builtinServerKey(std::string_view base) {
  // A URL without a port and one with ":443" both match.
  if (auto u = ParseServerURL(base); u && u->scheme == "https" && u->host == kServiceHost &&
                                        (!u->hasPort || u->port == "443")) {
    return std::string(kServerKey);
  }
  return fail("此客户端未配置该服务器，请使用 https://" + std::string(kServiceHost));
}

}  // namespace t31
