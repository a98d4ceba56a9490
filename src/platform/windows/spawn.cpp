/*
 * Starts a child process that inherits only the handles named for it. The standard handles are
 * filtered into a list, the list goes into an attribute block, and that block reaches
 * CreateProcessW with the startup information. A failing step returns its call name and system
 * error code. On success the caller owns the process and thread handles in the result and must
 * close both.
 */
#include "platform/windows/spawn.hpp"

#include <vector>

#include "base/scope.hpp"

namespace t31::platform {

std::expected<PROCESS_INFORMATION, SpawnError> spawnHidden(const std::wstring& program, const std::wstring& line,
                                                           HANDLE in, HANDLE out, HANDLE err,
                                                           const SpawnOptions& options) {
  HANDLE inherited[3];
  DWORD count = 0;
  for (HANDLE h : {in, out, err}) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || inherited[i] == h;
    // With `in` null and `out` equal to `err`, the list ends up with one entry.
    if (h != nullptr && h != INVALID_HANDLE_VALUE && !seen) inherited[count++] = h;  // the list takes each once
  }
  SIZE_T size = 0;
  // Without a buffer this call only reports the needed size, so its failure is expected and
  // ignored.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return std::unexpected(SpawnError{"InitializeProcThreadAttributeList", GetLastError()});
  }
  // Declared after `buf`, so the list is deleted before its memory goes.
  auto guard = onExit([attrs] { DeleteProcThreadAttributeList(attrs); });
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return std::unexpected(SpawnError{"UpdateProcThreadAttribute", GetLastError()});
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (options.hideWindows) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the writable, terminated copy.
  std::vector<wchar_t> mutableLine(line.begin(), line.end());
  mutableLine.push_back(L'\0');
  if (!CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | options.flags, nullptr,
                      options.directory ? options.directory->c_str() : nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected(SpawnError{"CreateProcessW", GetLastError()});
  }
  return pi;
}

}  // namespace t31::platform
