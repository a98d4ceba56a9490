#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.hpp"

namespace t31 {

void prepareConsole(const std::vector<std::string>&) {
  // A process started from a terminal already has it; a process started by a program has the
  // streams that program gave it.
}

bool stdinIsConsole() { return isatty(0) == 1; }

Result<std::string> readConsolePassword() {
  termios saved{};
  if (tcgetattr(0, &saved) != 0) {
    int e = errno;
    return fail(Error::fromCode({e, boost::system::system_category()}, std::strerror(e)));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  tcsetattr(0, TCSAFLUSH, &quiet);
  std::string line;
  line.reserve(1024);  // no reallocation leaves password bytes behind
  Status st;
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      st = fail(Error::fromCode({e, boost::system::system_category()}, std::strerror(e)));
      break;
    }
    if (n == 0) {
      st = fail(ErrEOF());
      break;
    }
    if (c == '\r' || c == '\n') break;
    if (c == '\b' || c == 0x7f) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (line.size() < line.capacity()) line.push_back(c);
  }
  tcsetattr(0, TCSAFLUSH, &saved);
  if (!st) {
    std::fill(line.begin(), line.end(), '\0');
    return fail(st.error());
  }
  return line;
}

}  // namespace t31
