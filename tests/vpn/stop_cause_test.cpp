#include "vpn/stop_cause.hpp"

#include <gtest/gtest.h>

namespace t31 {
namespace {

TEST(StopCause, TextsAndStatesRoundTrip) {
  const struct {
    AccountState state;
    std::string_view text;
  } table[] = {
      {AccountState::AllowanceUsedUp, "流量额度用完，请充值增加额度"},
      {AccountState::PlanExpired, "套餐已到期，请充值余额后购买套餐续费"},
      {AccountState::Disabled, "账号已停用，请联系客服"},
      {AccountState::NoPlan, "尚未购买套餐，请充值余额后购买套餐"},
      {AccountState::SessionChanged, "会话已过期或账号设置已更新，请重新登录"},
  };
  for (auto [state, text] : table) {
    EXPECT_EQ(Text(state), text);
    EXPECT_EQ(AccountStateIn("连接失败: " + std::string(text) + "。"), state) << text;
    // The service's own wording of a state is that state, so the account line treats it alike.
    EXPECT_EQ(StopCause::FromService(std::string(text)), StopCause::Of(state));
    EXPECT_EQ(Text(StopCause::Of(state)), text);
  }
  EXPECT_EQ(AccountStateIn("流量额度已用完，请联系管理员增加额度"), std::nullopt);
  // Two states in one text: the first in table order wins.
  EXPECT_EQ(AccountStateIn("账号已停用，请联系客服；流量额度用完，请充值增加额度"), AccountState::AllowanceUsedUp);
  EXPECT_EQ(Text(StopCause{}), "");
  EXPECT_EQ(Text(StopCause::Unverifiable()), "无法验证账号状态，连接已停止，请重新登录");
  StopCause service = StopCause::FromService("账号异常：请联系客服处理");
  EXPECT_EQ(service.kind, StopCause::Kind::Service);
  EXPECT_EQ(Text(service), "账号异常：请联系客服处理");
  EXPECT_EQ(InvalidVIPText(), "服务器返回无效 VIP 等级");
  EXPECT_EQ(SessionExpiryText(), "账号或会话已到期，正在断开连接。");
}

}  // namespace
}  // namespace t31
