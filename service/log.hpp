#pragma once
// The service's log: one line per event on standard error, "t31-service: " first. Callers never
// pass secrets (passwords, tokens, private keys) to it.
#include <string_view>

namespace t31::service {

void Log(std::string_view line);

}  // namespace t31::service
