// The launcher of the graphical face: elevation, Windows PowerShell, message boxes. The elevated
// copy hands the window script to PowerShell through a pipe (its standard input), never through a
// file: any path in the user's temporary folder could be redirected by the user (a junction
// re-pointed after the write) to another script that would then run with administrator rights.
// The start-up log goes to the administrators' folder C:\ProgramData\T31.
#include "platform/windows/win.hpp"

#include <sddl.h>

#include <algorithm>
#include <string>

#include "platform/windows/linux_testable/network_script.hpp"
#include "platform/gui_launcher.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/gui_launcher_run.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/spawn.hpp"
#include "platform/windows/window_state.hpp"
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

// The start-up log in the administrators' folder, replaced whole.
void writeStartupLog(const std::string& output) {
  auto folder = programDataFolder();
  if (!folder) return;
  Handle h(CreateFileW((*folder + L"\\gui-startup.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.ok()) (void)writeAll(h.get(), output);
}

// Feeds the script to PowerShell's standard input on a thread of its own, so that the output is
// drained meanwhile; ends when all is written or PowerShell has closed its end.
struct Feed {
  HANDLE pipe;
  std::string bytes;
  static DWORD WINAPI Run(void* self) {
    auto* f = static_cast<Feed*>(self);
    (void)writeAll(f->pipe, f->bytes);
    CloseHandle(f->pipe);
    return 0;
  }
};

}  // namespace

std::string scriptForInput(std::string composed) {
  // The composed script begins with the one byte-order mark a file of it carries (its sections
  // carry none); read from the pipe as text, that mark would be run as a command name.
  static constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (composed.starts_with(kMark)) composed.erase(0, kMark.size());
  return composed;
}

std::wstring windowBootstrap() {
  const std::string text =
      modulePrelude({"Microsoft.PowerShell.Management", "Microsoft.PowerShell.Utility"}) +
      "$t31Input=[System.IO.MemoryStream]::new(); [Console]::OpenStandardInput().CopyTo($t31Input); "
      "$t31Script=[System.Text.Encoding]::UTF8.GetString($t31Input.ToArray()); $t31Input=$null; "
      ". ([ScriptBlock]::Create($t31Script))";
  return wide(text);
}

std::wstring systemPowerShell() {
  wchar_t system[MAX_PATH];
  UINT len = GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return {};
  return std::wstring(system, len) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

PowerShellRun runWindowScript(const std::wstring& program, const std::wstring& exe, std::string script) {
  PowerShellRun run;
  if (program.empty()) {
    run.startError = GetLastError();
    return run;
  }
  // The bootstrap reads the script from standard input and runs it; no argument names a file.
  std::wstring line = L"\"" + program + L"\" -NoProfile -STA -Command \"";
  for (wchar_t c : windowBootstrap()) {
    if (c == L'"') line += L'\\';
    line += c;
  }
  line += L"\"";
  std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/"));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE rOut = nullptr, wOut = nullptr;
  if (!CreatePipe(&rOut, &wOut, &inherit, 0)) {
    run.startError = GetLastError();
    return run;
  }
  Handle readEnd(rOut), writeEnd(wOut);
  SetHandleInformation(rOut, HANDLE_FLAG_INHERIT, 0);
  HANDLE rIn = nullptr, wIn = nullptr;
  if (!CreatePipe(&rIn, &wIn, &inherit, 0)) {
    run.startError = GetLastError();
    return run;
  }
  Handle inRead(rIn), inWrite(wIn);
  SetHandleInformation(wIn, HANDLE_FLAG_INHERIT, 0);

  // The window script finds its worker through T31_GUI_EXE; set here, it is inherited and
  // replaces any value of that name. PowerShell starts with the system's module folder alone.
  SetEnvironmentVariableW(L"T31_GUI_EXE", exe.c_str());
  const std::wstring home = program.substr(0, program.find_last_of(L"\\/"));
  SetEnvironmentVariableW(L"PSModulePath", (home + L"\\Modules").c_str());
  auto spawned = spawnHidden(program, line, rIn, wOut, wOut, {.directory = &dir, .hideWindows = false});
  run.started = spawned.has_value();
  if (!run.started) run.startError = spawned.error().code;
  writeEnd.reset();
  inRead.reset();
  if (!run.started) return run;
  const PROCESS_INFORMATION pi = *spawned;
  Handle process(pi.hProcess), thread(pi.hThread);
  auto* feed = new Feed{wIn, scriptForInput(std::move(script))};
  Handle feeder(CreateThread(nullptr, 0, &Feed::Run, feed, 0, nullptr));
  if (!feeder.ok()) {
    delete feed;  // the pipe is closed below: PowerShell reads an empty script
  } else {
    (void)inWrite.release();
  }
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
  if (feeder.ok()) {
    // PowerShell has ended. A process it started may still hold the pipe's reading end without
    // reading (its workers inherit the standard handles): a write that waits for it is cut off.
    if (WaitForSingleObject(feeder.get(), 0) == WAIT_TIMEOUT) CancelSynchronousIo(feeder.get());
    if (WaitForSingleObject(feeder.get(), 5000) == WAIT_OBJECT_0) delete feed;  // else it is left to the exit
  }
  return run;
}

namespace {

void runElevated(const std::function<std::string()>& compose) {
  using FreeConsoleFn = BOOL(WINAPI*)();
  if (auto detach = systemFunction<FreeConsoleFn>(L"kernel32.dll", "FreeConsole")) detach();
  auto exe = executablePath();
  if (!exe) {
    showGUIError(L"无法定位客户端程序：" + wide(exe.error().text()));
    return;
  }
  // The window's files: in the administrators' folder, with what the user had in
  // %LOCALAPPDATA%\T31 moved there on the first start; the window finds it through T31_GUI_STATE
  // (set here, so it replaces any inherited value).
  auto state = windowStateFolder();
  if (!state) {
    showGUIError(L"无法准备图形界面：" + wide(state.error().text()));
    return;
  }
  if (auto old = oldWindowFolder()) {
    if (auto moved = migrateWindowFiles(*old, *state); !moved) {
      showGUIError(L"无法准备图形界面：" + wide(moved.error().text()));
      return;
    }
  }
  SetEnvironmentVariableW(L"T31_GUI_STATE", state->c_str());
  // The configuration beside the executable may name its own server's key, which the workers
  // then pin; only when no one but administrators can replace that file (an executable run from
  // Downloads has a client.json that any of the user's programs can write).
  const std::wstring exeConfig = exe->substr(0, exe->find_last_of(L"\\/")) + L"\\client.json";
  SetEnvironmentVariableW(L"T31_GUI_EXE_CONFIG_TRUSTED", fileLocked(exeConfig) ? L"1" : L"0");
  PowerShellRun run = runWindowScript(systemPowerShell(), *exe, compose());
  if (run.started && run.exitCode == 0) return;
  // When PowerShell could not even start, the reason stands where its output would.
  if (!run.started) run.output = "Windows PowerShell: " + windowsError(run.startError).text();
  std::wstring message = L"T31 图形界面启动失败。";
  if (!run.output.empty()) {
    message += L"\n" + outputText(run.output);
    writeStartupLog(run.output);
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
