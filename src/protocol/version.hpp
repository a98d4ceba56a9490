#pragma once
#include <string_view>

namespace t31 {

// The client version, sent as "client_version" in every request and relay request.
inline constexpr std::string_view Version = "1.7.0";

}  // namespace t31
