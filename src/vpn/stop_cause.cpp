/*
 * Turns account states and stop causes into the texts users see, and service texts back into
 * states. One table serves both directions: a state indexes its row, while a text is compared with
 * the rows in order. Free-form errors match by containment, but a service status must match
 * exactly.
 */
#include "vpn/stop_cause.hpp"

#include <array>
#include <utility>

namespace t31 {
namespace {

// Every text of the engine's stop reasons. The account states are listed in AccountState's order.
constexpr std::array<std::pair<AccountState, std::string_view>, 5> kAccountStateTexts = {{
    {AccountState::AllowanceUsedUp, "流量额度用完，请充值增加额度"},
    {AccountState::PlanExpired, "套餐已到期，请充值余额后购买套餐续费"},
    {AccountState::Disabled, "账号已停用，请联系客服"},
    {AccountState::NoPlan, "尚未购买套餐，请充值余额后购买套餐"},
    {AccountState::SessionChanged, "会话已过期或账号设置已更新，请重新登录"},
}};
constexpr std::string_view kUnverifiedText = "无法验证账号状态，连接已停止，请重新登录";
constexpr std::string_view kInvalidVIPText = "服务器返回无效 VIP 等级";

}  // namespace

std::optional<AccountState> AccountStateIn(std::string_view text) {
  for (auto [state, t] : kAccountStateTexts) {
    if (text.find(t) != std::string_view::npos) return state;
  }
  return std::nullopt;
}

// A state's text with anything added stays a Service cause, so the extra words still reach the
// user.
StopCause StopCause::FromService(std::string text) {
  for (auto [state, t] : kAccountStateTexts) {
    if (text == t) return Of(state);
  }
  return {Kind::Service, {}, std::move(text)};
}

// Indexes by the enum's value without a bounds check, so each state needs its row at the same
// position.
std::string_view Text(AccountState s) { return kAccountStateTexts[std::size_t(s)].second; }

std::string Text(const StopCause& c) {
  switch (c.kind) {
    case StopCause::Kind::None: return {};
    case StopCause::Kind::Account: return std::string(Text(c.account));
    case StopCause::Kind::Unverified: return std::string(kUnverifiedText);
    case StopCause::Kind::Service: return c.service;
  }
  return {};
}

std::string_view InvalidVIPText() { return kInvalidVIPText; }

}  // namespace t31
