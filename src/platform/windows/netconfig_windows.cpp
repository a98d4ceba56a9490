// The Windows layer: the set-up and clean-up scripts run through Windows PowerShell.
#include "platform/windows/netconfig_windows.hpp"

#include "platform/windows/win.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/common/netconfig_backend.hpp"
#include "platform/windows/linux_testable/network_script.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {

namespace {

// One argument in the form the C runtime's command-line parser reads back verbatim.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::string systemError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")";
}

Error failure(std::string_view output) { return Error("Windows 网络配置失败: " + std::string(output)); }

// Drains one pipe on a thread of its own, so that neither stream can fill up and stall the
// program while the other is being read.
struct Drain {
  HANDLE pipe;
  std::string bytes;
  static DWORD WINAPI Run(void* self) {
    auto* d = static_cast<Drain*>(self);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(d->pipe, buf, sizeof buf, &n, nullptr) && n > 0) d->bytes.append(buf, n);
    return 0;
  }
};

}  // namespace

Result<std::string> psOutputWith(const std::wstring& program, std::string_view script, std::chrono::milliseconds timeout) {
  std::wstring line;
  appendQuoted(line, program);
  for (const auto& arg : psArguments(script)) appendQuoted(line, wide(arg));

  // Standard output (the result) and standard error (messages) travel apart: a warning must never
  // end up inside the state record. Only the child's ends are inheritable (and spawnHidden hands
  // it those alone).
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rOut = nullptr, wOut = nullptr, rErr = nullptr, wErr = nullptr;
  if (!::CreatePipe(&rOut, &wOut, &inherit, 0)) return fail(failure(systemError("CreatePipe")));
  Handle outRead(rOut), outWrite(wOut);
  if (!::CreatePipe(&rErr, &wErr, &inherit, 0)) return fail(failure(systemError("CreatePipe")));
  Handle errRead(rErr), errWrite(wErr);
  ::SetHandleInformation(rOut, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(rErr, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.get()) return fail(failure(systemError("CreateFileW NUL")));

  // The program and anything it starts live in a job that ends with them on a time-out.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  auto spawned = spawnHidden(program, line, nul.get(), wOut, wErr, {.flags = CREATE_SUSPENDED});
  if (!spawned) {
    ::SetLastError(spawned.error().code);
    return fail(failure(systemError(spawned.error().call)));
  }
  const PROCESS_INFORMATION pi = *spawned;
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.get() && !::AssignProcessToJobObject(job.get(), pi.hProcess)) job.reset();
  ::ResumeThread(pi.hThread);
  // This process keeps only the reading ends: the streams end when the program's side closes.
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  Drain out{rOut, {}}, err{rErr, {}};
  Handle outThread(::CreateThread(nullptr, 0, &Drain::Run, &out, 0, nullptr));
  Handle errThread(::CreateThread(nullptr, 0, &Drain::Run, &err, 0, nullptr));
  if (!outThread.get() || !errThread.get()) {
    ::TerminateProcess(pi.hProcess, 1);
    if (outThread.get()) ::WaitForSingleObject(outThread.get(), INFINITE);
    if (errThread.get()) ::WaitForSingleObject(errThread.get(), INFINITE);
    return fail(failure(systemError("CreateThread")));
  }

  const DWORD waited = ::WaitForSingleObject(pi.hProcess, DWORD(std::min<long long>(timeout.count(), 0x7FFFFFFF)));
  const bool timedOut = waited != WAIT_OBJECT_0;
  if (timedOut) {
    if (job.get()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
  }
  // The readers end when every writer is gone; one that a stray descendant still feeds is cut off.
  HANDLE readers[] = {outThread.get(), errThread.get()};
  if (::WaitForMultipleObjects(2, readers, TRUE, timedOut ? 5000 : INFINITE) != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(outThread.get());
    ::CancelSynchronousIo(errThread.get());
    ::WaitForMultipleObjects(2, readers, TRUE, INFINITE);
  }
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (timedOut) {
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    std::string text = "Windows PowerShell did not finish within " + std::to_string(secs) + " s and was stopped";
    if (!err.bytes.empty()) text += ": " + err.bytes;
    return fail(failure(text));
  }
  if (code != 0) return fail(failure(err.bytes.empty() ? out.bytes : out.bytes + err.bytes));
  return std::move(out.bytes);
}

Result<std::string> psOutput(std::string_view script) {
  // The full path: a bare program name would also be looked up in the current folder.
  wchar_t system[MAX_PATH];
  const UINT len = ::GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return fail(failure(systemError("GetSystemDirectoryW")));
  const std::wstring program = std::wstring(system, len) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  // PowerShell starts with the system's module folder alone, and the script itself sets it so
  // again and imports its modules from there before anything else runs.
  ::SetEnvironmentVariableW(L"PSModulePath", (std::wstring(system, len) + L"\\WindowsPowerShell\\v1.0\\Modules").c_str());
  return psOutputWith(program, modulePrelude(kNetworkModules) + std::string(script), kPowerShellTimeout);
}

namespace {

// The journal's folder, C:\ProgramData\T31: owned by the Administrators group; only administrators
// and the system may use what is in it (nothing inherited from ProgramData, where every user may
// create folders). Users may list the folder, so that a run without administrator rights learns
// that there is no journal, rather than failing to look. A folder that someone else made before
// the first run (and may still hold open for writing) is moved aside and made anew, never taken
// over: a later change of its access list would not revoke a handle opened before.
constexpr std::size_t kMaxJournal = 1 << 20;

Error journalError(const std::wstring& path, DWORD code) { return wrap(utf8(path.c_str()) + ": ", windowsError(code)); }

Result<std::wstring> journalFolder() { return programDataPath(); }

std::wstring journalFile(const std::wstring& folder) { return folder + L"\\network.journal"; }

// The folder exists and passes the check of an administrators-only folder.
bool trustedFolder(const std::wstring& path) {
  auto facts = folderFacts(path);
  return facts && folderTrusted(*facts);
}

}  // namespace

namespace {

Result<std::optional<std::string>> readJournalFile(const std::wstring& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return fail(journalError(path, err));
  }
  std::string content;
  char buf[4096];
  DWORD n = 0;
  for (;;) {
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return fail(journalError(path, ::GetLastError()));
    if (n == 0) break;
    content.append(buf, n);
    // The record is small; anything far larger is not one of ours.
    if (content.size() > kMaxJournal) return fail(utf8(path.c_str()) + ": too large for a journal");
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<std::wstring> prepareNetworkJournalFolder() {
  auto folder = journalFolder();
  if (!folder) return fail(wrap("无法确定网络配置日志的位置: ", folder.error()));
  if (auto ready = ensureAdminFolder(*folder, true); !ready) return fail(ready.error());
  return *folder;
}

NetworkBackend systemNetworkBackend() {
  const Result<std::wstring> folder = journalFolder();
  const std::wstring path = folder ? journalFile(*folder) : std::wstring();
  auto noFolder = [folder] { return wrap("无法确定网络配置日志的位置: ", folder.error()); };
  NetworkBackend b;
  b.initialize = [path](std::string_view name,
                                          const std::vector<std::string>& prefixes) -> Result<std::string> {
    if (auto ready = prepareNetworkJournalFolder(); !ready) return fail(Error(failure(ready.error().text())));
    return psOutput(setupScript(name, prefixes, utf8(path.c_str())));
  };
  b.restore = [](const std::string& state) -> Status {
    auto out = psOutput(cleanupScript(state));
    if (!out) return fail(out.error());
    return {};
  };
  b.journal = utf8(path.c_str());
  b.readJournal = [folder, path, noFolder]() -> Result<std::optional<std::string>> {
    if (!folder) return fail(noFolder());
    // No folder, no journal. A folder that fails the check holds nothing to trust: it is never
    // read (the next set-up moves it aside).
    if (::GetFileAttributesW(folder->c_str()) == INVALID_FILE_ATTRIBUTES) return std::optional<std::string>();
    if (!trustedFolder(*folder)) return std::optional<std::string>();
    return readJournalFile(path);
  };
  b.checkRecord = checkStateRecord;
  b.removeJournal = [path]() -> Status {
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return fail(journalError(path, ::GetLastError()));
    }
    return {};
  };
  b.setJournalAside = [path]() -> Result<std::string> {
    const std::wstring aside = path + L".unreadable-" + std::to_wstring(static_cast<long long>(std::time(nullptr)));
    if (!::MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return fail(journalError(path, ::GetLastError()));
    }
    return utf8(aside.c_str());
  };
  return b;
}

}  // namespace t31::platform
