// The Wintun API library: cached below the user's local application data folder and loaded by
// its full path, so that later loads of "wintun.dll" by name find it.
#include <windows.h>

#include <cstdlib>

#include "platform/driver.hpp"
#include "platform/windows/wintun_image.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

// The user's cache folder: %LocalAppData%.
Result<std::filesystem::path> userCacheDir() {
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
  if (n == 0) return fail("%LocalAppData% is not defined");
  std::wstring dir(n, L'\0');
  n = GetEnvironmentVariableW(L"LocalAppData", dir.data(), n);
  dir.resize(n);
  if (dir.empty()) return fail("%LocalAppData% is not defined");
  return std::filesystem::path(dir);
}

}  // namespace

Status prepareDriver() {
  auto base = userCacheDir();
  if (!base) return fail(base.error());
  auto file = cacheDriverImage(*base, wintunImage());
  if (!file) return fail(file.error());
  // Dependencies only from the library's own folder and the system folder. The handle is not
  // kept: the library stays loaded for the life of the process.
  constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;  // 0x900
  static_assert(kLoadFlags == 0x900);
  if (LoadLibraryExW(file->c_str(), nullptr, kLoadFlags) == nullptr) return fail(windowsError(GetLastError()));
  return {};
}

}  // namespace t31::platform
