#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.hpp"

namespace t31 {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepareStandardStreams() {}  // POSIX streams never translate line ends

void prepareConsole(const std::vector<std::string>&) {
  // A process started from a terminal already has it; a process started by a program has the
  // streams that program gave it.
}

bool stdinIsConsole() { return isatty(0) == 1; }

Result<size_t> readStandardInput(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(0, buf, n);
    if (got >= 0) return size_t(got);
    int e = errno;
    if (e == EINTR) continue;
    return fail(Error::fromCode({e, boost::system::system_category()}, std::string("read /dev/stdin: ") + std::strerror(e)));
  }
}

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
