/*
 * Creates folders that only administrators and the system may change, and judges whether existing
 * files and folders meet that rule. ensureAdminFolder makes the folder with the descriptor text
 * from adminFolderSecurity; if the name is taken, folderFacts collects what stands there and
 * folderTrusted decides whether it is used or moved aside. fileLocked answers a wider question,
 * walking from a path up to the drive's root and checking the access list at each level. Both
 * routes consult securityKept first and skip the access-list checks where it returns false.
 * Security descriptors are allocated by Windows and released with LocalFree by the function that
 * asked for them.
 */
#include "platform/windows/admin_folder.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <ctime>
#include <string>

#include "platform/windows/handle.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

// Compares the SID itself, not group membership: an entry naming a single user who happens to be
// an administrator does not match.
bool trustedSid(PSID sid) {
  return sid != nullptr && (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid));
}

// NT SERVICE\TrustedInstaller, which owns the system's folders (C:\, Program Files).
bool installerSid(PSID sid) {
  static constexpr wchar_t kInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return false;
  const bool is = std::wstring(text) == kInstaller;
  ::LocalFree(text);
  return is;
}

// Rights on a folder above that let their holder take away or swap what is in it.
constexpr ACCESS_MASK kAncestorRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

// The owner is trusted and no allowing entry for anyone else holds any of `rights`.
bool onlyTrustedHold(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights, bool installerTrusted) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // The installer's account counts only if the caller asks for it, as ancestorTrusted and
  // fileLocked do. securityFacts, which judges our own folder, does not accept it.
  auto trusted = [&](PSID sid) { return trustedSid(sid) || (installerTrusted && installerSid(sid)); };
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !trusted(owner)) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // A missing or null list grants everyone everything, so it must fail here; the loop below would
  // find no entry to object to. A list that exists but is empty grants nothing and passes.
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
    // An entry only for what is made inside (C:\ gives its users such rights) does not apply
    // here; what is inside is judged by its own list.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // Other allowing forms may place the SID elsewhere in the entry, so they are refused instead
    // of being read through the cast below.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // GENERIC_WRITE on a folder maps to the rights of adding entries, not of removing them.
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // The same entry can pass one mask and fail another: a user's FILE_APPEND_DATA on a folder is
    // outside kAncestorRights but inside kWriteRights.
    if ((allowed->Mask & rights) != 0 && !trusted(who)) return false;
  }
  return true;
}

// On success the caller owns the descriptor and must release it with LocalFree. Attributes and
// security are read through one handle, so both describe the same object, and a link is opened as
// itself, not followed.
Result<PSECURITY_DESCRIPTOR> securityOf(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return fail(windowsError(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(windowsError(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail("a reparse point");
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(windowsError(rc));
  return sd;
}

// Rights that let their holder change the folder or what is in it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;

Error folderError(const std::wstring& path, DWORD code) { return wrap(utf8(path.c_str()) + ": ", windowsError(code)); }

}  // namespace

// Unlike securityOf, this reports a reparse point as a fact instead of failing, so that
// ensureAdminFolder can move the link aside.
Result<FolderFacts> folderFacts(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return fail(folderError(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(folderError(path, ::GetLastError()));
  FolderFacts facts;
  if (securityKept()) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fail(folderError(path, rc));
    // Replaces the whole struct, which is why the directory and reparse-point fields are filled in
    // only afterwards.
    facts = securityFacts(sd);
    ::LocalFree(sd);
  } else {
    facts.trustedOwner = true;
  }
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return facts;
}

namespace {

// The returned status fails only when the descriptor cannot be built. The outcome of the creation
// goes into err, which lets the caller tell a taken name from other errors.
Status createFolder(const std::wstring& path, bool usersMayList, DWORD& err) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(adminFolderSecurity(usersMayList).c_str(), SDDL_REVISION_1,
                                                             &sd, nullptr)) {
    return fail(folderError(path, ::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL made = ::CreateDirectoryW(path.c_str(), &sa);
  // Read before LocalFree, which could overwrite the thread's last error.
  err = made ? ERROR_SUCCESS : ::GetLastError();
  ::LocalFree(sd);
  return {};
}

}  // namespace

std::wstring adminFolderSecurity(bool usersMayList) {
  // The P flag keeps the parent's entries from being inherited; OICI passes the two full-access
  // entries on to files and folders made inside.
  std::wstring s = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Without inheritance flags this entry covers the folder alone: users can list it, but gain no
  // access to its contents from it.
  if (usersMayList) s += L"(A;;FRFX;;;BU)";
  return s;
}

bool folderTrusted(const FolderFacts& f) { return f.directory && !f.reparsePoint && f.trustedOwner && !f.foreignWrite; }

// Gathers facts instead of stopping at the first objection; whatever cannot be read or recognised
// in the access list counts as foreign write access.
FolderFacts securityFacts(PSECURITY_DESCRIPTOR sd) {
  FolderFacts f;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) f.trustedOwner = trustedSid(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    f.foreignWrite = true;  // no access list: everyone may do everything
    return f;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      f.foreignWrite = true;
      continue;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
        continue;  // takes rights away, or only records
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // Inherit-only entries count too: what is made inside would get them.
        if ((allowed->Mask & kWriteRights) != 0 && !trustedSid(const_cast<DWORD*>(&allowed->SidStart))) {
          f.foreignWrite = true;
        }
        continue;
      }
      default:
        f.foreignWrite = true;  // an allowing entry of another form: not one of ours
    }
  }
  return f;
}

bool ancestorTrusted(PSECURITY_DESCRIPTOR sd) { return onlyTrustedHold(sd, kAncestorRights, true); }

// The path itself is held to kWriteRights, the folders above only to kAncestorRights, since adding
// a sibling there does not replace it. One failing or unreadable level makes the answer false.
bool fileLocked(const std::wstring& path) {
  if (!securityKept()) return true;
  std::wstring at = path;
  for (int level = 0;; ++level) {
    auto sd = securityOf(at);
    if (!sd) return false;
    const bool ok = level == 0 ? onlyTrustedHold(*sd, kWriteRights, true) : ancestorTrusted(*sd);
    ::LocalFree(*sd);
    if (!ok) return false;
    if (at.size() <= 3) return true;  // the drive's root was the last
    const std::size_t cut = at.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return false;
    at = at.substr(0, cut);
    // For C:\a\b.exe the walk visits C:\a, then cuts to "C:", which would mean the drive's current
    // folder. The backslash makes it the root, whose length of 3 ends the loop.
    if (at.size() == 2 && at[1] == L':') at += L'\\';
  }
}

bool securityKept() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine", 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
  ::RegCloseKey(key);
  return false;
}

// The second attempt exists for the case where the first moved something aside and freed the name.
// If an unacceptable folder stands there again, the function gives up.
Status ensureAdminFolder(const std::wstring& path, bool usersMayList) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD err = ERROR_SUCCESS;
    if (auto st = createFolder(path, usersMayList, err); !st) return st;
    if (err == ERROR_SUCCESS) return {};
    if (err != ERROR_ALREADY_EXISTS) return fail(folderError(path, err));
    auto facts = folderFacts(path);
    if (!facts) return fail(facts.error());
    if (folderTrusted(*facts)) return {};
    if (attempt == 1) break;
    // Made by someone else (or a link planted under the name): moved aside, never used or
    // deleted; what is in it stays for the user to look at.
    const std::wstring aside = path + L".untrusted-" + std::to_wstring(static_cast<long long>(std::time(nullptr)));
    // With no flags, the move neither replaces an existing target nor copies to another volume; it
    // fails instead.
    if (!::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
      return fail(wrap(utf8(path.c_str()) + ": a folder that no administrator made stands here and cannot be moved aside: ",
                       windowsError(::GetLastError())));
    }
  }
  return fail(utf8(path.c_str()) + ": the folder cannot be made for administrators only");
}

// Only builds the path; nothing is created or checked until programDataFolder passes it to
// ensureAdminFolder.
Result<std::wstring> programDataPath() {
  PWSTR base = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base);
  if (FAILED(hr) || base == nullptr) {
    if (base) ::CoTaskMemFree(base);
    return fail(windowsError(DWORD(hr)));
  }
  std::wstring folder = std::wstring(base) + L"\\T31";
  ::CoTaskMemFree(base);
  return folder;
}

Result<std::wstring> programDataFolder() {
  auto folder = programDataPath();
  if (!folder) return folder;
  if (auto st = ensureAdminFolder(*folder, true); !st) return fail(st.error());
  return folder;
}

}  // namespace t31::platform
