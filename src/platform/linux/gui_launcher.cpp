/*
 * Answers each launch request with the same failure, ignoring both arguments.
 */
#include "platform/gui_launcher.hpp"

namespace t31::platform {

Status launchGUI(bool, const std::function<std::string()>&) {
  return fail("图形界面在此平台不可用，请使用命令行参数运行（-help 查看用法）");
}

}  // namespace t31::platform
