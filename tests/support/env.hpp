#pragma once
// Setting and clearing environment variables in tests, the same on Linux and Windows.
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "platform/windows/win.hpp"
#endif

namespace t31::testing {

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());  // updates the C runtime's copy and the process's
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
  ::unsetenv(name.c_str());
#endif
}

// True when the Windows build runs under Wine, for the few tests that meet a known limit of Wine
// (they are skipped there and only there).
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace t31::testing
