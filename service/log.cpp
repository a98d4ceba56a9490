/*
 * Writes each message to standard error as one prefixed line, under a mutex so threads' lines
 * don't mix.
 */
#include "service/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace t31::service {

void Log(std::string_view line) {
  static std::mutex mu;
  std::string s = "t31-service: ";
  s += line;
  s += '\n';
  std::lock_guard lock(mu);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace t31::service
