#pragma once
// Starting a helper program (Windows PowerShell) without a console window and with only the
// handles it is meant to have.
#include <expected>
#include <string>

#include "platform/windows/win.hpp"

namespace t31::platform {

struct SpawnOptions {
  const std::wstring* directory = nullptr;  // working folder; this process's when null
  DWORD flags = 0;                          // added to CREATE_NO_WINDOW (e.g. CREATE_SUSPENDED)
  bool hideWindows = true;                  // SW_HIDE for its first window (a window program: false)
};

// The call that failed and its system error code.
struct SpawnError {
  const char* call;
  DWORD code;
};

// Starts `program` with the command line `line`. The child's standard handles are `in`, `out`
// and `err` (made inheritable by the caller; `in` may be null), and the handle list lets it
// inherit those and nothing else of this process.
std::expected<PROCESS_INFORMATION, SpawnError> spawnHidden(const std::wstring& program, const std::wstring& line,
                                                           HANDLE in, HANDLE out, HANDLE err,
                                                           const SpawnOptions& options = {});

}  // namespace t31::platform
