// The Wintun API library: cached below the user's local application data folder, loaded by its
// full path while the checked file is held open, and handed to the Wintun loader as that module.
#include "platform/windows/win.hpp"

#include <cstdlib>

#include "platform/driver.hpp"
#include "platform/windows/wintun.hpp"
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
  auto file = cacheDriverImage(*base, wintunImage(), [](const std::filesystem::path& p) -> Status {
    // Dependencies only from the library's own folder and the system folder. The library stays
    // loaded for the life of the process; the Wintun loader resolves its functions from it.
    constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;  // 0x900
    static_assert(kLoadFlags == 0x900);
    HMODULE lib = LoadLibraryExW(p.c_str(), nullptr, kLoadFlags);
    if (lib == nullptr) return fail(windowsError(GetLastError()));
    Wintun::Adopt(lib);
    return {};
  });
  if (!file) return fail(file.error());
  return {};
}

}  // namespace t31::platform
