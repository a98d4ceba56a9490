// The Wintun API library: cached in an administrators-only folder below C:\ProgramData\T31, loaded
// by its full path while the checked file is held open (nobody can write, rename or delete it
// meanwhile), its dependencies from the system folder only, and handed to the Wintun loader as
// that module once the loaded module is known to be that very file.
#include "platform/windows/win.hpp"

#include <shlobj.h>

#include "platform/driver.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/wintun.hpp"
#include "platform/windows/wintun_image.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

// The machine's program data folder (C:\ProgramData), the base of the cache.
Result<std::filesystem::path> programData() {
  PWSTR base = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base);
  if (FAILED(hr) || base == nullptr) {
    if (base) ::CoTaskMemFree(base);
    return fail(windowsError(DWORD(hr)));
  }
  std::filesystem::path dir(base);
  ::CoTaskMemFree(base);
  return dir;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<HMODULE> loadCheckedLibrary(const std::filesystem::path& file) {
  // Dependencies from the system folder only: nothing beside the library, in the executable's
  // folder or on the search path is ever loaded with it.
  HMODULE lib = LoadLibraryExW(file.c_str(), nullptr, kCheckedLibraryLoadFlags);
  if (lib == nullptr) return fail(windowsError(GetLastError()));
  // The module mapped is the checked file (a module of that name loaded before would answer in
  // its place).
  std::wstring mapped(32768, L'\0');
  const DWORD n = GetModuleFileNameW(lib, mapped.data(), DWORD(mapped.size()));
  mapped.resize(n);
  if (n == 0 || !samePath(mapped, file.wstring())) {
    FreeLibrary(lib);
    return fail("the loaded wintun.dll is not the checked file " + pathText(file) + " but " + utf8(mapped.c_str()));
  }
  return lib;
}

Status prepareDriver() {
  auto base = programData();
  if (!base) return fail(base.error());
  auto file = cacheDriverImage(
      *base, wintunImage(),
      [](const std::filesystem::path& p) -> Status {
        // The library stays loaded for the life of the process; the Wintun loader resolves its
        // functions from it.
        auto lib = loadCheckedLibrary(p);
        if (!lib) return fail(lib.error());
        Wintun::Adopt(*lib);
        return {};
      },
      [](const std::filesystem::path& dir) { return ensureAdminFolder(dir.wstring(), dir.filename() == L"T31"); });
  if (!file) return fail(file.error());
  return {};
}

}  // namespace t31::platform
