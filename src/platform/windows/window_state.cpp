/*
 * Provides the folder that holds the window's files for the current user and moves files from the
 * old folder into it. The new folder's path is built from the program data folder and the user's
 * SID, and both levels below the base go through ensureAdminFolder. Migration opens each old file
 * once and checks, reads and deletes it through that one handle, so a name changed meanwhile does
 * not switch files. The marker is written last, after every name has been tried.
 */
#include "platform/windows/window_state.hpp"

#include "platform/windows/win.hpp"

#include <shlobj.h>
#include <sddl.h>

#include <string>

#include "base/cleanse.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

constexpr DWORD kMaxFile = 1 << 20;

Result<std::wstring> userSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(windowsError(GetLastError()));
  Handle token(raw);
  DWORD size = 0;
  // Asks only for the size, which depends on the SID's length; `size` staying 0 means that even
  // this failed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return fail(windowsError(GetLastError()));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return fail(windowsError(GetLastError()));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Compares ordinally and without regard to case, so the user's locale plays no part.
bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// The path of an open file as the system resolves it, in the usual drive-letter form.
std::wstring finalPath(HANDLE h) {
  std::wstring p(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(h, p.data(), DWORD(p.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success `n` leaves out the terminator; a value of the buffer's size or more is the length
  // needed instead. The empty result matches no source path, so the original file is kept.
  if (n == 0 || n >= p.size()) return {};
  p.resize(n);
  // The UNC form must be tested first because it also starts with the shorter prefix. Dropping its
  // 8 characters and putting two backslashes in front restores the usual share path.
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// The old file's bytes, when it is a plain file of a sensible size; the handle stays open for the
// removal.
HANDLE openOld(const std::wstring& path) {
  // Sharing for reading only keeps others from writing or deleting the file while it is open. A
  // link is opened as itself, which lets readOld see its reparse attribute and refuse it.
  return CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool readOld(Handle& h, std::string& bytes) {
  if (!h.ok()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMaxFile) return false;
  bytes.resize(info.nFileSizeLow);
  DWORD got = 0;
  if (!ReadFile(h.get(), bytes.data(), DWORD(bytes.size()), &got, nullptr) || got != bytes.size()) return false;
  return true;
}

// CREATE_NEW fails when the name is taken, so nothing is overwritten. After a short write the
// handle is closed first, since its share mode of 0 would block the deletion.
bool writeNew(const std::wstring& path, const std::string& bytes) {
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return false;
  DWORD put = 0;
  if (!WriteFile(h.get(), bytes.data(), DWORD(bytes.size()), &put, nullptr) || put != bytes.size()) {
    h.reset();
    DeleteFileW(path.c_str());
    return false;
  }
  return true;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

Result<std::wstring> windowStateFolder() {
  auto base = programDataFolder();
  if (!base) return fail(base.error());
  auto sid = userSid();
  if (!sid) return fail(sid.error());
  const std::wstring gui = *base + L"\\gui";
  if (auto st = ensureAdminFolder(gui); !st) return fail(st.error());
  const std::wstring folder = gui + L"\\" + *sid;
  if (auto st = ensureAdminFolder(folder); !st) return fail(st.error());
  return folder;
}

Result<std::wstring> oldWindowFolder() {
  PWSTR base = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base);
  if (FAILED(hr) || base == nullptr) {
    if (base) CoTaskMemFree(base);
    return fail(windowsError(DWORD(hr)));
  }
  std::wstring folder = std::wstring(base) + L"\\T31";
  CoTaskMemFree(base);
  return folder;
}

Status migrateWindowFiles(const std::wstring& from, const std::wstring& to) {
  const std::wstring marker = to + L"\\.moved";
  if (exists(marker)) return {};
  for (const wchar_t* name : kWindowFiles) {
    const std::wstring source = from + L"\\" + name;
    const std::wstring target = to + L"\\" + name;
    // A file already in the new folder wins, and the old one stays where it is.
    if (exists(target)) continue;
    Handle h(openOld(source));
    std::string bytes;
    if (!readOld(h, bytes)) continue;
    const bool copied = writeNew(target, bytes);
    Cleanse(bytes);
    if (!copied) continue;
    // Removed only when the open file is the one named: a junction anywhere on the way shows as
    // another final path, and then what it leads to is left alone.
    if (!samePath(finalPath(h.get()), source)) continue;
    // The file disappears when `h` closes at the end of this round.
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose);
  }
  // If a run stops before this point, the next one goes through the names again and skips those
  // already copied.
  if (!writeNew(marker, "")) return fail(utf8(marker.c_str()) + ": cannot be written: " + windowsError(GetLastError()).text());
  return {};
}

}  // namespace t31::platform
