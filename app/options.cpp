/*
 * Binds the command-line flags to the fields of an Options, with their defaults and help texts.
 * The set keeps pointers into `o`, which must therefore outlive the parsing.
 */
#include "app/options.hpp"

namespace t31 {

void defineFlags(FlagSet& set, Options& o) {
  set.String(&o.cfgPath, "config", "client.json", "客户端配置文件");
  set.String(&o.name, "user", "", "用户名");
  set.Int64(&o.proxyID, "proxy", 0, "出口 ID（0 为交互选择）");
  set.String(&o.deviceName, "tun", "T31", "虚拟网卡名称");
  set.Duration(&o.duration, "duration", std::chrono::nanoseconds(0), "自动断开时间（0 表示持续连接，例如 2m）");
  set.Bool(&o.checkOnly, "check", false, "只检测所选出口，不创建虚拟网卡或修改路由");
  set.Bool(&o.versionOnly, "version", false, "显示客户端版本");
  set.Bool(&o.listJSON, "list-json", false, "登录并以 JSON 输出可用出口");
  set.Bool(&o.dashboardJSON, "dashboard-json", false, "登录并输出出口与服务端账号用量");
  set.Bool(&o.paymentJSON, "payment-json", false, "登录并获取 USDT 充值地址、套餐和记录");
  set.Bool(&o.paymentWatch, "payment-watch", false, "保持充值会话并自动刷新订单");
  // runPayment creates the order only for a value above zero, and with -payment-watch it hands
  // over to watchPayment first, so this flag then has no effect.
  set.Int64(&o.orderPlan, "order-plan", 0, "创建锁价订单的套餐 ID");
  set.Bool(&o.allocateAddress, "allocate-address", false, "为已有账号分配充值地址");
  set.Bool(&o.guiWorker, "gui-worker", false, "GUI 管理的连接进程");
}

}  // namespace t31
