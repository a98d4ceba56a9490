// TEST STAND-IN for powershell.exe in the Windows-layer tests: never shipped.
// Writes its arguments (UTF-8, one per line) to the file named by T31_FAKE_PS_LOG, then acts as
// T31_FAKE_PS_MODE says:
//   ok    the state record on standard output and a warning on standard error; status 0
//   fail  a little output and an error message on standard error; status 1
//   hang  never ends (the caller's time bound must stop it)
//   flood 256 KiB on each stream, interleaved; status 0 (no stream may stall the other)
//   stdin copies its standard input whole to the file named by T31_FAKE_PS_STDIN and the
//         variables PSModulePath and T31_GUI_EXE (NAME=value lines) to T31_FAKE_PS_ENV; status 0
#include "platform/windows/win.hpp"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(DWORD which, const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), s.data(), DWORD(s.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (const char* log = std::getenv("T31_FAKE_PS_LOG")) {
    if (FILE* f = std::fopen(log, "wb")) {
      for (int i = 1; i < argc; i++) std::fprintf(f, "%s\n", utf8(argv[i]).c_str());
      std::fclose(f);
    }
  }
  const char* m = std::getenv("T31_FAKE_PS_MODE");
  std::string mode = m ? m : "ok";
  if (mode == "ok") {
    put(STD_ERROR_HANDLE, "WARNING: stray warning text\r\n");
    put(STD_OUTPUT_HANDLE, "{\"Index\":7,\"Routes\":[]}\r\n");
    return 0;
  }
  if (mode == "fail") {
    put(STD_OUTPUT_HANDLE, "partial ");
    put(STD_ERROR_HANDLE, "Initialize-T31Network : 找不到适配器\r\n");
    return 1;
  }
  if (mode == "stdin") {
    std::string in;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    if (FILE* f = std::fopen(std::getenv("T31_FAKE_PS_STDIN"), "wb")) {
      std::fwrite(in.data(), 1, in.size(), f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(std::getenv("T31_FAKE_PS_ENV"), "wb")) {
      for (const char* name : {"PSModulePath", "T31_GUI_EXE"}) {
        const char* v = std::getenv(name);
        std::fprintf(f, "%s=%s\n", name, v ? v : "");
      }
      std::fclose(f);
    }
    put(STD_OUTPUT_HANDLE, "window closed\r\n");
    return 0;
  }
  if (mode == "hang") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "flood") {
    std::string chunk(4096, 'o'), echunk(4096, 'e');
    for (int i = 0; i < 64; i++) {
      put(STD_ERROR_HANDLE, echunk);
      put(STD_OUTPUT_HANDLE, chunk);
    }
    return 0;
  }
  return 2;
}
