#pragma once
// The graphical face's entry: the test that selects it, the window script composed from the three
// texts the executable carries (catalogue, translation functions, window script), and the launcher.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace t31 {

// True for no arguments after the program name, or exactly the one argument "-gui-internal".
bool shouldLaunchGUI(const std::vector<std::string>& args);

// The script from its catalogue assignment on: the catalogue as a literal here-string parsed into
// $script:catalog, the translation functions, then the window script. A byte-order mark at the start
// of any of the three is left out: the file has one mark only, at its very start (guiScriptFile).
std::string localizedGUIScript(std::string_view messages, std::string_view i18n, std::string_view script);

// The whole script file of the carried texts: a UTF-8 byte-order mark, then localizedGUIScript.
std::string guiScriptFile();

// Runs the graphical face: the plain start asks for an elevated copy, "-gui-internal" runs the
// window. Only a plain start that cannot find its own executable returns an error; every other
// failure is shown in a message box. Systems without the window say so in the error.
Status runGUI(const std::vector<std::string>& args);

}  // namespace t31
