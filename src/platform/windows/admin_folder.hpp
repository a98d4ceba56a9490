#pragma once
// Folders that only administrators and the system may change, for everything the elevated side
// writes, loads or runs. Such a folder is made by the elevated side with its own access list; one
// found in place is used only when it is a real folder (no junction or link), owned by the
// Administrators group or the system, and no one else may write to it. A folder that fails the
// check is moved aside (a handle its maker still holds keeps no power over the new one) and made
// anew; when it cannot be moved, the caller gets an error instead of the folder.
#include <string>

#include "base/error.hpp"
#include "platform/windows/win.hpp"

namespace t31::platform {

// The access list of the folders made here: full control for the system and the administrators,
// inherited by what is made inside, and nothing else. With `usersMayList`, users may also list the
// folder itself (not read what is in it), so that an unelevated run learns what is absent.
std::wstring adminFolderSecurity(bool usersMayList);

// What an existing folder is, as far as trusting it goes.
struct FolderFacts {
  bool directory = false;     // a folder at all
  bool reparsePoint = false;  // a junction, a symbolic link or another reparse point
  bool trustedOwner = false;  // owned by the Administrators group or the system
  bool foreignWrite = false;  // someone else may write, create, delete or change its access list
};

// True when the folder may be used as it is.
bool folderTrusted(const FolderFacts& facts);

// The owner and access-list facts of a security descriptor (the attribute facts left false).
FolderFacts securityFacts(PSECURITY_DESCRIPTOR sd);

// The facts of the file or folder at `path` itself (a reparse point is looked at, not followed).
Result<FolderFacts> folderFacts(const std::wstring& path);

// True when no one but the Administrators group, the system and the installer service
// (TrustedInstaller, owner of the system's folders) can replace the file at `path`: the file and
// its folder as for folderTrusted (the installer may own them), and every folder above them
// without a right for anyone else to delete, rename or re-permission what is in it (adding new
// entries, as users may in C:\, is fine). For the configuration beside the executable, whose key
// the window pins.
bool fileLocked(const std::wstring& path);

// Whether `sd` leaves an ancestor folder to its owners: a trusted owner and no one else with a
// right to delete or rename entries or change the folder's owner or access list.
bool ancestorTrusted(PSECURITY_DESCRIPTOR sd);

// Wine keeps no security descriptors on files; there the owner and access list are not judged
// (HKLM\Software\Wine: only an administrator could create it on Windows).
bool securityKept();

// Makes `path` (whose parent must exist and be trusted) as an administrators-only folder, or
// checks the one there, moving a failing one aside to `path` + ".untrusted-<time>" and making it
// anew. Returns an error naming the path when neither works.
Status ensureAdminFolder(const std::wstring& path, bool usersMayList = false);

// C:\ProgramData\T31 (below the known folder of the machine's program data), as a path only.
Result<std::wstring> programDataPath();

// The same folder, made or checked as above.
Result<std::wstring> programDataFolder();

}  // namespace t31::platform
