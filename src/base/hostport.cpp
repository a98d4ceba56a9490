/*
 * Splits and joins network addresses at the last colon, using brackets to tell a host's own colons
 * from the port separator. The split results are views into the caller's text, which must outlive
 * them.
 */
#include "base/hostport.hpp"

namespace t31 {

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view a) {
  auto bad = [&](const char* why) { return fail("address " + std::string(a) + ": " + why); };
  auto i = a.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == a.size()) return bad("missing port in address");
    // "[::1]:80:90" has too many colons; "[::1]x:80" has no port right after the bracket.
    if (end + 1 != i) return bad(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = a.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = a.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  // j and k start these searches past the one legitimate bracket pair, or at 0 when there is none.
  if (a.find('[', j) != std::string_view::npos) return bad("unexpected '[' in address");
  if (a.find(']', k) != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair{host, a.substr(i + 1)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace t31
