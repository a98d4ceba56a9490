#pragma once
// Console handling of the command-line face.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace t31 {

// Gives the process a console of its own unless one of the raw arguments names a mode whose
// standard streams a program reads ("-gui-worker", "-list-json", "-dashboard-json",
// "-payment-json", exactly). Without effect where a process always has its console.
void prepareConsole(const std::vector<std::string>& rawArgs);

// True when standard input is an interactive console (terminal).
bool stdinIsConsole();

// Reads one line from the console with echo off: the line ends at the carriage return or line
// feed, which is not kept; a backspace removes the last byte read. The console's mode is restored
// afterwards. The caller cleanses the returned buffer.
Result<std::string> readConsolePassword();

}  // namespace t31
