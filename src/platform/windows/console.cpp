#include <windows.h>

#include <cstdio>

#include "platform/console.hpp"
#include "platform/windows/win_error.hpp"

namespace t31 {

void prepareConsole(const std::vector<std::string>& rawArgs) {
  for (const std::string& a : rawArgs) {
    if (a == "-gui-worker" || a == "-list-json" || a == "-dashboard-json" || a == "-payment-json") return;
  }
  // The executable belongs to the graphical subsystem and starts without a console. The result
  // is ignored; when a console was made, the standard streams are pointed at it.
  if (AllocConsole()) {
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
    freopen_s(&f, "CONIN$", "r", stdin);
    SetConsoleOutputCP(CP_UTF8);
  }
}

bool stdinIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Result<std::string> readConsolePassword() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) return fail(windowsError(GetLastError()));
  DWORD quiet = (saved & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT;
  if (!SetConsoleMode(in, quiet)) return fail(windowsError(GetLastError()));
  std::string line;
  line.reserve(1024);  // no reallocation leaves password bytes behind
  Status st;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr)) {
      st = fail(windowsError(GetLastError()));
      break;
    }
    if (n == 0) {
      st = fail(ErrEOF());
      break;
    }
    if (c == '\r') break;
    if (c == '\n') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (line.size() < line.capacity()) line.push_back(c);
  }
  SetConsoleMode(in, saved);
  if (!st) {
    SecureZeroMemory(line.data(), line.size());
    return fail(st.error());
  }
  return line;
}

}  // namespace t31
