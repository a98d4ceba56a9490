// The entry of the t31 executable: the graphical face when started without arguments (or with the
// lone "-gui-internal"), the console face otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "platform/console.hpp"

namespace {

bool shouldLaunchGUI(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && args[0] == "-gui-internal");
}

}  // namespace

int main(int argc, char** argv) {
  t31::prepareStandardStreams();
  std::vector<std::string> args = t31::commandLineArguments(argc, argv);
  t31::Status st;
  if (shouldLaunchGUI(args)) {
    st = t31::fail("图形界面在此平台不可用，请使用命令行参数运行（-help 查看用法）");
  } else {
    t31::prepareConsole(args);
    st = t31::run(args);
  }
  if (!st) {
    std::cout << std::flush;
    std::cerr << "T31: " << st.error().text() << "\n" << std::flush;
    return 1;
  }
  return 0;
}
