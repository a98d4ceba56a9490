#pragma once
// The operating-system side of the graphical face's launcher.
#include <functional>
#include <string>

#include "base/error.hpp"

namespace t31::platform {

// Plain start (elevated false): asks Windows to start this executable again with administrator
// rights and the argument "-gui-internal", and returns at once. Elevated start: runs Windows
// PowerShell from the system folder (-NoProfile -STA -Command with a bootstrap that reads the
// script from standard input; no console window, T31_GUI_EXE naming this executable), feeds it the
// script that `compose` returns and waits for the window to close; no script file is written.
// Failures are shown in a message box with the caption "T31" (PowerShell's output also goes to
// C:\ProgramData\T31\gui-startup.log); only a plain start that cannot find its own executable
// returns an error. Where there is no graphical face, the error says so.
Status launchGUI(bool elevated, const std::function<std::string()>& compose);

}  // namespace t31::platform
