#pragma once
// The operating-system side of the graphical face's launcher.
#include <functional>
#include <string>

#include "base/error.hpp"

namespace t31::platform {

// Plain start (elevated false): asks Windows to start this executable again with administrator
// rights and the argument "-gui-internal", and returns at once. Elevated start: writes the script
// that `compose` returns to "t31-gui-<pid>.ps1" in the temporary folder, runs it in Windows
// PowerShell (-NoProfile -STA -File, no console window, T31_GUI_EXE naming this executable),
// waits for the window to close and removes the file. Failures are shown in a message box with
// the caption "T31"; only a plain start that cannot find its own executable returns an error.
// Where there is no graphical face, the error says so.
Status launchGUI(bool elevated, const std::function<std::string()>& compose);

}  // namespace t31::platform
