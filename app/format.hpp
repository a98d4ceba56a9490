#pragma once
// printf-style formatting into a string, for the fixed-format lines of the console.
#include <algorithm>
#include <cstdio>
#include <string>

namespace t31 {

template <class... Args>
std::string Sprintf(const char* fmt, Args... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace t31
