#pragma once
// How the elevated launcher runs the window script in Windows PowerShell: the script travels on
// PowerShell's standard input, read and run by a short bootstrap given with -Command, so that no
// file path that the user could redirect decides what runs with administrator rights.
#include <string>

#include "platform/windows/win.hpp"

namespace t31::platform {

struct PowerShellRun {
  bool started = false;
  DWORD startError = 0;
  DWORD exitCode = 1;
  std::string output;  // standard output and standard error together
};

// The composed script as it is fed to PowerShell: without the byte-order mark it begins with (the
// parser would read it as a command), the rest unchanged.
std::string scriptForInput(std::string composed);

// The -Command text: the module prelude (the system's module folder alone), then reading the whole
// of standard input as UTF-8 and running it in the global scope.
std::wstring windowBootstrap();

// C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe; empty when the system folder is unknown.
std::wstring systemPowerShell();

// Runs `program` as "-NoProfile -STA -Command <bootstrap>" in the folder of `exe`, with
// T31_GUI_EXE=`exe` and PSModulePath set to the program's module folder, feeds it `script`, and
// waits for it to end.
PowerShellRun runWindowScript(const std::wstring& program, const std::wstring& exe, std::string script);

}  // namespace t31::platform
