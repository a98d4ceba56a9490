#pragma once
// The account's lines on a console: the concurrency line (at sign-in and in the connect session's
// status loop), the account's expiry date, and the session's expiry, which ends the run with a
// line of its own.
namespace t31 {

struct AccountStatus;
struct Login;
struct Session;
class Teardown;

// Writes the concurrency line of an account: active relays (or "--") and the limit.
void printConcurrency(const AccountStatus& a);

// Writes "账号到期时间： " and the account's expiry in local time, when the sign-in reply has one.
void printAccountExpiry(const Login& session);

// When the sign-in reply gives the session's end (its "expires" time), a timer writes
// SessionExpiryText() on a line of its own then and cancels the run's context; a time already
// past fires at once. The timer is stopped by a teardown step.
void startExpiryTimer(Session& s, Teardown& td);

}  // namespace t31
