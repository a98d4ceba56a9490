#pragma once
// Why the engine stopped itself, as values; the texts the user sees are in one table
// (stop_texts.inc, which the window's stop fragments come from too) and are looked up only where a
// reason is shown or read back from the service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace t31 {

// The account states that end the engine, in the order they are looked for in the service's texts.
enum class AccountState : std::uint8_t { AllowanceUsedUp, PlanExpired, Disabled, NoPlan, SessionChanged };

// The first account state whose text `text` contains (the service words its refusals freely
// around them), or nullopt.
std::optional<AccountState> AccountStateIn(std::string_view text);

struct StopCause {
  enum class Kind : std::uint8_t {
    None,        // running, or ended through Close or its parent
    Account,     // `account` below
    Unverified,  // no account poll succeeded within the verify window
    Service,     // the service's own text in `service`
  };
  Kind kind = Kind::None;
  AccountState account{};
  std::string service;

  static StopCause Of(AccountState s) { return {Kind::Account, s, {}}; }
  static StopCause Unverifiable() { return {Kind::Unverified, {}, {}}; }
  // The service's text as it sent it; a text that is exactly an account state's is that state.
  static StopCause FromService(std::string text);

  bool none() const { return kind == Kind::None; }
  bool is(AccountState s) const { return kind == Kind::Account && account == s; }
  friend bool operator==(const StopCause&, const StopCause&) = default;
};

// The text of an account state, and of a stop cause (empty for none).
std::string_view Text(AccountState s);
std::string Text(const StopCause& c);

// Start's error when the login's VIP level gives no relay limit.
std::string_view InvalidVIPText();

// The client's line when the session's time is up and it disconnects.
std::string_view SessionExpiryText();

}  // namespace t31
