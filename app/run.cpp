#include "app/run.hpp"

#include <cstdlib>
#include <iostream>

#include "app/options.hpp"
#include "protocol/version.hpp"

namespace t31 {

Status run(const std::vector<std::string>& args) {
  Options o;
  FlagSet flags("t31");
  defineFlags(flags, o);
  if (auto st = flags.Parse(args, std::cerr); !st) {
    std::exit(st.error().is(FlagSet::ErrHelp()) ? 0 : 2);
  }
  if (!flags.Args().empty()) return fail("无效的额外命令行参数，请更新客户端或启动器");
  if (!o.jsonOutput()) std::cout << "Blue Heron client " << Version << "\n" << std::flush;
  if (o.versionOnly) return {};
  return fail("连接功能尚未完成：此版本只支持 -version");
}

}  // namespace t31
