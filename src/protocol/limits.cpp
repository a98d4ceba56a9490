#include "protocol/limits.hpp"

#include <array>
#include <optional>

namespace t31 {
namespace {

constexpr std::array<int, 7> limits = {64, 128, 256, 512, 1024, 2048, 5120};

// The port of host:port under the usual rules (an IPv6 host in brackets, no stray colons or
// brackets), or nullopt when the address does not split.
std::optional<std::string_view> splitPort(std::string_view addr) {
  auto i = addr.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "[::1]" without port, or text after the bracket
    j = 1;
    k = end + 1;
  } else {
    if (addr.substr(0, i).find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (addr.find('[', j) != std::string_view::npos) return std::nullopt;
  if (addr.find(']', k) != std::string_view::npos) return std::nullopt;
  return addr.substr(i + 1);
}

}  // namespace

int VIPLimit(std::int64_t level) {
  if (level < 0 || level >= std::int64_t(limits.size())) return 0;
  return limits[std::size_t(level)];
}

std::chrono::seconds UDPIdleTimeout(std::string_view address) {
  auto port = splitPort(address);
  return UDPIdleTimeout(std::uint16_t(port && *port == "53" ? 53 : 0));
}

std::chrono::seconds UDPIdleTimeout(std::uint16_t port) {
  return port == 53 ? std::chrono::seconds(10) : std::chrono::seconds(90);
}

}  // namespace t31
