#pragma once
// Console and standard-stream handling of the command-line face.
#include <cstddef>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace t31 {

// The command-line arguments after the program's name, in UTF-8. On Windows they are taken from
// the UTF-16 command line, so text outside the ANSI code page arrives intact.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Makes the standard streams carry bytes unchanged: no line-end translation, so a line written
// with "\n" ends with a single line feed. Called once, first thing in the entry.
void prepareStandardStreams();

// Gives the process a console of its own unless one of the raw arguments names a mode whose
// standard streams a program reads ("-gui-worker", "-list-json", "-dashboard-json",
// "-payment-json", exactly). Without effect where a process always has its console.
void prepareConsole(const std::vector<std::string>& rawArgs);

// True when standard input is an interactive console (terminal).
bool stdinIsConsole();

// Reads up to n bytes of standard input; 0 means the end of input. Text typed on a console
// arrives as UTF-8. With a context, the read ends as soon as the context ends, with its error
// (a prompt must not outlive an interrupt); without one it waits for input however long it takes.
Result<size_t> readStandardInput(char* buf, size_t n, const Ctx& ctx = nullptr);

// Reads one line from the console with echo off: the line ends at the carriage return or line
// feed, which is not kept; a backspace removes the last character read. The console's mode is
// restored afterwards, also when `ctx` ends the read (with its error). The text is UTF-8; the
// caller cleanses the returned buffer.
Result<std::string> readConsolePassword(const Ctx& ctx = nullptr);

}  // namespace t31
