// The entry of the t31 executable: the graphical face when started without arguments (or with the
// lone "-gui-internal"), the console face otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "app/gui.hpp"
#include "app/run.hpp"
#include "platform/console.hpp"
#include "platform/process_start.hpp"

// Before the static objects of the program are made (a priority below the default), so that no
// DLL loads through the old search order.
__attribute__((constructor(101))) static void hardenStart() { t31::platform::hardenProcessStart(); }

int main(int argc, char** argv) {
  t31::prepareStandardStreams();
  std::vector<std::string> args = t31::commandLineArguments(argc, argv);
  t31::Result<int> status = 0;
  if (t31::shouldLaunchGUI(args)) {
    if (t31::Status st = t31::runGUI(args); !st) status = t31::fail(st.error());
  } else {
    t31::prepareConsole(args);
    status = t31::run(args);
  }
  if (!status) {
    std::cout << std::flush;
    std::cerr << "T31: " << status.error().text() << "\n" << std::flush;
    return 1;
  }
  return *status;
}
