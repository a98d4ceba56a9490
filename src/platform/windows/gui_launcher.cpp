// The launcher of the graphical face: elevation, the script file, Windows PowerShell, message
// boxes. The elevated copy writes a script that it then runs with administrator rights from the
// user's temporary folder, which the (unelevated) user controls. So the file is created new (never
// through a link planted under its name), with an access list that lets only administrators and
// the system write it, and it stays open without delete sharing until PowerShell has ended: nobody
// can change, replace or rename it in between.
#include "platform/windows/win.hpp"

#include <sddl.h>

#include <algorithm>
#include <string>

#include "platform/gui_launcher.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {
namespace {

// Text written by PowerShell: UTF-8 when it is valid UTF-8, else the console's code page.
std::wstring outputText(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  UINT cp = n > 0 ? CP_UTF8 : CP_OEMCP;
  n = MultiByteToWideChar(cp, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(cp, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// A function of a system library, looked up when it is first needed.
template <class F>
F systemFunction(const wchar_t* dll, const char* name) {
  HMODULE lib = GetModuleHandleW(dll);
  if (lib == nullptr) lib = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

void showGUIError(const std::wstring& message) {
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  if (auto box = systemFunction<MessageBoxFn>(L"user32.dll", "MessageBoxW")) box(nullptr, message.c_str(), L"T31", 16);
}

Result<std::wstring> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return fail(windowsError(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return fail(windowsError(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

Result<std::wstring> tempFolder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return fail(windowsError(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER));
  return std::wstring(buf, n);
}

// Creates `path` new: whatever stands under that name (a stale file, a planted link) is removed
// first, and a name that appears again in between makes the creation fail instead of following it.
HANDLE createNew(const std::wstring& path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa) {
  HANDLE h = CreateFileW(path.c_str(), access, share, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    DeleteFileW(path.c_str());
    h = CreateFileW(path.c_str(), access, share, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return h;
}

Status writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), DWORD(std::min<size_t>(bytes.size(), 1 << 20)), &n, nullptr)) {
      return fail(windowsError(GetLastError()));
    }
    bytes.remove_prefix(n);
  }
  return {};
}

// Writes the script and returns a read-only handle that keeps it as written: administrators and
// the system alone may write it (the owner gets no implicit right to change that), and the open
// handle shares neither writing with the unprivileged nor deleting or renaming with anyone.
Result<HANDLE> writeScript(const std::wstring& path, std::string_view bytes) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x20000;;;OW)",
                                                           SDDL_REVISION_1, &sd, nullptr)) {
    return fail(windowsError(GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Handle w(createNew(path, GENERIC_WRITE, FILE_SHARE_READ, &sa));
  const DWORD createErr = GetLastError();
  LocalFree(sd);
  if (!w.ok()) return fail(windowsError(createErr));
  if (auto st = writeAll(w.get(), bytes); !st) {
    w.reset();
    DeleteFileW(path.c_str());
    return fail(st.error());
  }
  // A second open for reading, made while the writing one still denies every other writer; once
  // that is closed, Windows PowerShell can open the file for reading beside it.
  HANDLE r = ReOpenFile(w.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (r == INVALID_HANDLE_VALUE) {
    Error e = windowsError(GetLastError());
    w.reset();
    DeleteFileW(path.c_str());
    return fail(e);
  }
  return r;
}

// The startup log: created new (never through a planted link) with the folder's usual access.
void writeStartupLog(const std::wstring& path, const std::string& output) {
  Handle h(createNew(path, GENERIC_WRITE, 0, nullptr));
  if (h.ok()) (void)writeAll(h.get(), output);
}

struct PowerShellRun {
  bool started = false;
  DWORD startError = 0;
  DWORD exitCode = 1;
  std::string output;
};

// Windows PowerShell from the system folder (never a powershell.exe beside the executable or in
// the current folder), with the window script; standard output and error together.
PowerShellRun runPowerShell(const std::wstring& exe, const std::wstring& script) {
  PowerShellRun run;
  wchar_t system[MAX_PATH];
  UINT len = GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) {
    run.startError = GetLastError();
    return run;
  }
  const std::wstring program = std::wstring(system, len) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::wstring line = L"\"" + program + L"\" -NoProfile -STA -File \"" + script + L"\"";
  std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/"));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE rOut = nullptr, wOut = nullptr;
  if (!CreatePipe(&rOut, &wOut, &inherit, 0)) {
    run.startError = GetLastError();
    return run;
  }
  Handle readEnd(rOut), writeEnd(wOut);
  SetHandleInformation(rOut, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  // The window script finds its worker through T31_GUI_EXE; set here, it is inherited and
  // replaces any value of that name.
  SetEnvironmentVariableW(L"T31_GUI_EXE", exe.c_str());
  auto spawned = spawnHidden(program, line, nul.ok() ? nul.get() : nullptr, wOut, wOut, {.directory = &dir, .hideWindows = false});
  run.started = spawned.has_value();
  if (!run.started) run.startError = spawned.error().code;
  writeEnd.reset();
  nul.reset();
  if (!run.started) return run;
  const PROCESS_INFORMATION pi = *spawned;
  Handle process(pi.hProcess), thread(pi.hThread);
  // The output is collected until PowerShell itself has ended, not until the pipe reports its
  // end: the processes that PowerShell starts (the window's workers; under Wine also the desktop
  // process) inherit its standard handles, and one of them that outlives the window would keep
  // the launcher, its script file and any error box waiting for as long as it runs.
  char chunk[4096];
  for (;;) {
    const bool ended = WaitForSingleObject(pi.hProcess, 100) != WAIT_TIMEOUT;
    // What is in the pipe now; once PowerShell has ended, that is all it wrote.
    DWORD available = 0;
    bool open = true;
    while ((open = PeekNamedPipe(rOut, nullptr, 0, nullptr, &available, nullptr)) && available > 0) {
      DWORD n = 0;
      if (!ReadFile(rOut, chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) || n == 0) {
        open = false;
        break;
      }
      run.output.append(chunk, n);
    }
    if (ended) break;
    if (!open) {  // every writer has closed the pipe: nothing more to collect
      WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  return run;
}

void runElevated(const std::function<std::string()>& compose) {
  using FreeConsoleFn = BOOL(WINAPI*)();
  if (auto detach = systemFunction<FreeConsoleFn>(L"kernel32.dll", "FreeConsole")) detach();
  auto exe = executablePath();
  if (!exe) {
    showGUIError(L"无法定位客户端程序：" + wide(exe.error().text()));
    return;
  }
  auto temp = tempFolder();
  if (!temp) {
    showGUIError(L"无法准备图形界面：" + wide(temp.error().text()));
    return;
  }
  const std::wstring script = *temp + L"t31-gui-" + std::to_wstring(GetCurrentProcessId()) + L".ps1";
  auto held = writeScript(script, compose());
  if (!held) {
    showGUIError(L"无法准备图形界面：" + wide(held.error().text()));
    return;
  }
  PowerShellRun run = runPowerShell(*exe, script);
  CloseHandle(*held);
  DeleteFileW(script.c_str());
  if (run.started && run.exitCode == 0) return;
  // When PowerShell could not even start, the reason stands where its output would.
  if (!run.started) run.output = "Windows PowerShell: " + windowsError(run.startError).text();
  std::wstring message = L"T31 图形界面启动失败。";
  if (!run.output.empty()) {
    message += L"\n" + outputText(run.output);
    writeStartupLog(*temp + L"t31-gui-startup.log", run.output);
  }
  showGUIError(message);
}

}  // namespace

Status launchGUI(bool elevated, const std::function<std::string()>& compose) {
  if (elevated) {
    runElevated(compose);
    return {};
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  auto shellExecute = systemFunction<ShellExecuteFn>(L"shell32.dll", "ShellExecuteW");
  SetLastError(0);
  INT_PTR rc = shellExecute ? reinterpret_cast<INT_PTR>(shellExecute(nullptr, L"runas", exe->c_str(), L"-gui-internal",
                                                                     nullptr, 1))
                            : 0;
  DWORD err = GetLastError();
  if (rc <= 32) {
    std::wstring message = L"无法请求管理员权限（Windows 错误 " + std::to_wstring(rc) + L"）";
    if (err != 0) message += L": " + wide(windowsError(err).text());
    showGUIError(message);
  }
  return {};
}

}  // namespace t31::platform
