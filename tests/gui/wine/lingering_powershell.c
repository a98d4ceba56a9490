/* lingering_powershell.exe: put in place of the prefix's powershell.exe by smoke_test, for the
 * case of a process that PowerShell started and that outlives it, holding PowerShell's standard
 * output (as the window's workers inherit it). Run as PowerShell it writes one line on standard
 * output, starts itself again with the single argument "linger" (handles inherited, so the copy
 * holds the same output), and exits with status 3 at once. The copy sleeps 40 seconds and ends.
 * Built by tests/gui/wine/run-window's build_mingw. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
  if (argc == 2 && wcscmp(argv[1], L"linger") == 0) {
    Sleep(40000);
    return 0;
  }
  static const char line[] = "the stand-in of PowerShell ended; a process it started lingers\r\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line - 1, &n, NULL);
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 2;
  wchar_t command[MAX_PATH + 16];
  swprintf(command, MAX_PATH + 16, L"\"%ls\" linger", self);
  STARTUPINFOW si = {sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(self, command, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) return 2;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 3;
}
