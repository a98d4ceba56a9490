// The Windows layer: the set-up and clean-up scripts run through Windows PowerShell.
#include "platform/windows/netconfig_windows.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "platform/common/netconfig_backend.hpp"
#include "platform/common/network_script.hpp"

namespace t31::platform {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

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

}  // namespace

Result<std::string> psOutput(std::string_view script) {
  // The full path: a bare program name would also be looked up in the current folder.
  wchar_t system[MAX_PATH];
  const UINT len = ::GetSystemDirectoryW(system, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return fail(failure(systemError("GetSystemDirectoryW")));
  const std::wstring program = std::wstring(system, len) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";

  std::wstring line;
  appendQuoted(line, program);
  for (const auto& arg : psArguments(script)) appendQuoted(line, widen(arg));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return fail(failure(systemError("CreatePipe")));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul;
  // One pipe for both streams keeps them in the order written.
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> mutableLine(line.begin(), line.end());
  mutableLine.push_back(L'\0');
  const BOOL started = ::CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &si, &pi);
  const std::string startError = started ? std::string() : systemError("CreateProcessW");
  ::CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(readEnd);
    return fail(failure(startError));
  }

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (code != 0) return fail(failure(output));
  return output;
}

NetworkBackend systemNetworkBackend() {
  return NetworkBackend{
      [](std::string_view name, const std::vector<std::string>& prefixes) -> Result<std::string> {
        return psOutput(setupScript(name, prefixes));
      },
      [](const std::string& state) -> Status {
        auto out = psOutput(cleanupScript(state));
        if (!out) return fail(out.error());
        return {};
      },
  };
}

}  // namespace t31::platform
