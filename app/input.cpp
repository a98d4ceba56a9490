#include "app/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace t31 {

InputReader& InputReader::Stdin() {
  static InputReader* r = new InputReader(0);  // lives as long as the process: readers may outlast main
  return *r;
}

Result<std::string> InputReader::ReadLine() {
  std::lock_guard lk(mu_);
  std::string line;
  line.reserve(sizeof buf_);
  for (;;) {
    if (start_ < end_) {
      char* b = buf_ + start_;
      size_t n = end_ - start_;
      auto* nl = static_cast<char*>(std::memchr(b, '\n', n));
      size_t take = nl ? size_t(nl - b) + 1 : n;
      line.append(b, take);
      std::memset(b, 0, take);
      start_ += take;
      if (nl) return line;
    }
    start_ = end_ = 0;
    ssize_t n = read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      std::fill(line.begin(), line.end(), '\0');
      return fail(Error::fromCode({e, boost::system::system_category()}, std::string("read /dev/stdin: ") + std::strerror(e)));
    }
    if (n == 0) {
      std::fill(line.begin(), line.end(), '\0');
      return fail(ErrEOF());
    }
    end_ = size_t(n);
  }
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace t31
