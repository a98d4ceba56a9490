#pragma once
// The window's own files (client.json, login.dat, wallet-requests.json, language.txt). The window
// runs with administrator rights, so they live in a folder that only administrators may change,
// C:\ProgramData\T31\gui\<the user's SID>, not in %LOCALAPPDATA%\T31, where the user (any program
// the user runs) could plant a junction or link under their names and turn the window's writes
// and deletes into writes and deletes anywhere. What a user already has in %LOCALAPPDATA%\T31 is
// moved over once.
#include <array>
#include <string>

#include "base/error.hpp"

namespace t31::platform {

// The names of the window's files.
inline constexpr std::array<const wchar_t*, 4> kWindowFiles = {L"client.json", L"login.dat", L"wallet-requests.json",
                                                              L"language.txt"};

// Makes (or checks) C:\ProgramData\T31\gui\<SID of this process's user> and returns its path.
Result<std::wstring> windowStateFolder();

// Moves the window's files from `from` into `to` once: a file that `to` does not have yet is
// copied when it is a plain file (no link or junction, at most 1 MiB), and the original removed
// when its handle shows it really lies in `from` (no junction on the way). A marker in `to`
// (".moved") keeps later starts from doing it again. Problems with single files are skipped: the
// window then starts without that file, as it would on a first start.
Status migrateWindowFiles(const std::wstring& from, const std::wstring& to);

// %LOCALAPPDATA%\T31, where the window's files used to be.
Result<std::wstring> oldWindowFolder();

}  // namespace t31::platform
