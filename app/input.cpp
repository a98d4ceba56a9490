#include "app/input.hpp"

#include <cstring>
#include <iostream>

#include "platform/console.hpp"

namespace t31 {

InputReader& InputReader::Stdin() {
  static InputReader* r = new InputReader();  // lives as long as the process: readers may outlast main
  return *r;
}

Result<std::string> InputReader::ReadLine(const Ctx& ctx) {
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
    auto n = readStandardInput(buf_, sizeof buf_, ctx);
    if (!n || *n == 0) {
      std::fill(line.begin(), line.end(), '\0');
      if (!n) return fail(n.error());
      return fail(ErrEOF());
    }
    end_ = *n;
  }
}

Error promptEnded(Error e) {
  if ((e.is(ErrCanceled()) || e.is(ErrDeadlineExceeded())) && stdinIsConsole()) std::cerr << "\n" << std::flush;
  return e;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace t31
