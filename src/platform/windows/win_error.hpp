/*
 * Both converters call the Windows API twice, first to measure and then to fill a string of that
 * size, and return an empty string when measuring fails. windowsError takes its text through utf8.
 */
#pragma once
// Windows system errors as Error values with the system's own message text, and UTF-8/UTF-16
// conversion.
#include "platform/windows/win.hpp"

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31 {

inline std::string utf8(const wchar_t* w, int len = -1) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  // With len -1 the measured size counts the terminating null, so "ab" gives n = 3 and is cut back
  // to 2 characters.
  if (len == -1 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

inline std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

inline Error windowsError(DWORD code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? utf8(msg, int(n)) : "Windows error " + std::to_string(code);
  // The system allocated this buffer, so it is released here, after text has taken its own copy.
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return Error::fromCode({int(code), boost::system::system_category()}, text);
}

}  // namespace t31
