#pragma once
// The network plan of a connected session, the one place its values are written: the adapter's
// addresses, the resolvers it hands out, the routes that send everything into the adapter and the
// metric of the routes that keep the server's addresses on the physical network. The Linux layer
// reads these constants; the Windows network script receives them as $T31Plan (planScript).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace t31::platform::plan {

inline constexpr std::string_view kAddress4 = "198.18.0.1";
inline constexpr std::int64_t kPrefix4 = 15;
inline constexpr std::string_view kAddress6 = "fd31:31::1";
inline constexpr std::int64_t kPrefix6 = 64;
inline constexpr std::array<std::string_view, 2> kResolvers = {"1.1.1.1", "8.8.8.8"};
// Two halves of each address family: more specific than any default route, so they win without
// replacing it; the next hop is "on the adapter" ("0.0.0.0" and "::").
inline constexpr std::array<std::string_view, 2> kHalfRoutes4 = {"0.0.0.0/1", "128.0.0.0/1"};
inline constexpr std::array<std::string_view, 2> kHalfRoutes6 = {"::/1", "8000::/1"};
inline constexpr std::int64_t kTunnelMetric = 1;
inline constexpr std::int64_t kBypassMetric = 4276;

}  // namespace t31::platform::plan
