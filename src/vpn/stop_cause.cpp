/*
 * Turns the engine's stop reasons into the text a user sees, and the service's text back into a
 * reason. One list, stop_texts.inc, is expanded twice under different macros: first into a table
 * of state and text pairs, then into the session expiry line. Lookup by state indexes that table
 * directly, while lookup by text scans it from the top, so both rely on the order checked at
 * compile time.
 */
#include "vpn/stop_cause.hpp"

#include <array>
#include <utility>

namespace t31 {
namespace {

// Every text of the engine's stop reasons. The account states' texts come from the table of stop
// texts, which lists them in AccountState's order and also makes the window's stop fragments.
#define T31_SERVICE_WORDING(text, fragment)
#define T31_SESSION_EXPIRY(text, fragment)
#define T31_ACCOUNT_STATE(state, text, fragment) {AccountState::state, text},
constexpr std::array<std::pair<AccountState, std::string_view>, 5> kAccountStateTexts = {{
#include "vpn/stop_texts.inc"
}};
#undef T31_ACCOUNT_STATE
#undef T31_SESSION_EXPIRY
// On this second pass the state entries expand to nothing, which leaves the expiry text alone as
// the initializer.
#define T31_SESSION_EXPIRY(text, fragment) text
#define T31_ACCOUNT_STATE(state, text, fragment)
constexpr std::string_view kSessionExpiryText =
#include "vpn/stop_texts.inc"
    ;
#undef T31_ACCOUNT_STATE
#undef T31_SESSION_EXPIRY
#undef T31_SERVICE_WORDING

// A missing entry leaves a value-initialized pair with an empty text, which fails here; without
// the check, Text could index the wrong row.
constexpr bool inStateOrder() {
  for (std::size_t i = 0; i < kAccountStateTexts.size(); ++i) {
    if (kAccountStateTexts[i].first != AccountState(i) || kAccountStateTexts[i].second.empty()) return false;
  }
  return true;
}
static_assert(inStateOrder(), "stop_texts.inc: one text for each account state, in AccountState's order");

constexpr std::string_view kUnverifiedText = "无法验证账号状态，连接已停止，请重新登录";
constexpr std::string_view kInvalidVIPText = "服务器返回无效 VIP 等级";

}  // namespace

std::optional<AccountState> AccountStateIn(std::string_view text) {
  for (auto [state, t] : kAccountStateTexts) {
    if (text.find(t) != std::string_view::npos) return state;
  }
  return std::nullopt;
}

StopCause StopCause::FromService(std::string text) {
  // Equality, not the search AccountStateIn makes: a state's text with other words around it stays
  // a Service cause and is kept verbatim.
  for (auto [state, t] : kAccountStateTexts) {
    if (text == t) return Of(state);
  }
  return {Kind::Service, {}, std::move(text)};
}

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

std::string_view SessionExpiryText() { return kSessionExpiryText; }

}  // namespace t31
