#include "platform/process_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace t31::platform {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // The kernel refuses any value above fs.nr_open, even under an unlimited hard limit.
  rlim_t ceiling = lim.rlim_max;
  std::ifstream in("/proc/sys/fs/nr_open");
  if (unsigned long long nrOpen = 0; in >> nrOpen && nrOpen > 0) ceiling = std::min<rlim_t>(ceiling, nrOpen);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= ceiling) return;
  lim.rlim_cur = ceiling;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace t31::platform
