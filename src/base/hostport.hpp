#pragma once
// host:port texts with the usual rules: an IPv6 host stands in square brackets.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace t31 {

// Splits "host:port", "[v6]:port" or ":port" into host and port (either may be empty). Fails
// with "address X: missing port in address", "... too many colons in address", and so on.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace t31
