// The engine record: relay slots, failure accounting, stop reasons and the account-error check.
#include "vpn/engine.hpp"

#include <string>

#include "protocol/limits.hpp"

namespace t31 {

namespace {

constexpr std::int64_t kMaxRelayLimit = 5120;

}  // namespace

std::string_view Text(Network n) { return n == Network::TCP ? "tcp" : "udp"; }

FailureClass failureClass(Network n, const netstack::IpAddr& target) {
  bool v6 = target.v6 && !target.IsV4Mapped();
  if (n == Network::TCP) return v6 ? FailureClass::TCP6 : FailureClass::TCP4;
  return v6 ? FailureClass::UDP6 : FailureClass::UDP4;
}

// Returns a reference into the struct so the caller can increment it; record does so under
// diagMu_.
std::uint64_t& FailureStats::count(FailureClass c) {
  switch (c) {
    case FailureClass::TCP4: return TCP4;
    case FailureClass::TCP6: return TCP6;
    case FailureClass::UDP4: return UDP4;
    case FailureClass::UDP6: return UDP6;
    case FailureClass::Capacity: break;
  }
  return Capacity;
}

int relayLimit(std::int64_t concurrencyLimit, std::int64_t vipLevel) {
  // The range is checked on the 64-bit value, so the cast to int cannot truncate: 5120 is taken as
  // it is, while 0 or 5121 falls through to the VIP level.
  if (concurrencyLimit >= 1 && concurrencyLimit <= kMaxRelayLimit) return static_cast<int>(concurrencyLimit);
  return VIPLimit(vipLevel);
}

VPN::VPN(Private, boost::asio::any_io_executor ex, Client& client, int limit, EngineHooks hooks)
    : ex_(std::move(ex)), client_(client), limit_(limit), hooks_(std::move(hooks)) {}

VPN::~VPN() {
  if (cancel_) cancel_();
}

bool VPN::begin() {
  std::lock_guard life(lifeMu_);
  if (closed_) return false;
  // Only begin adds tokens, under lifeMu; a concurrent release can only make room.
  if (slots_.load() < limit_) {
    slots_.fetch_add(1);
    wg_.Add();
    return true;
  }
  Error full("本机并发隧道已满（" + std::to_string(limit_) + "）");
  // Runs with lifeMu_ still held, and record takes diagMu_ inside it, so code holding diagMu_ must
  // not call begin.
  record(FailureClass::Capacity, "capacity : " + full.text(), full);
  return false;
}

void VPN::releaseSlot() { slots_.fetch_sub(1); }

void VPN::flowDone() {
  wg_.Done();
}

void VPN::failed(Network network, const netstack::Endpoint& target, const Error& err) {
  record(failureClass(network, target.addr), std::string(Text(network)) + " " + target.ToString() + ": " + err.text(), err);
}

void VPN::record(FailureClass c, std::string last, const Error& err) {
  // Must come before diagMu_ is taken, because stop locks that non-recursive mutex itself. An
  // account state stops the engine even when the failure is then left uncounted because the
  // context has ended.
  accountError(err);
  if (ctx_ && ctx_->done()) return;
  {
    std::lock_guard diag(diagMu_);
    ++diagnostics_.count(c);
    diagnostics_.Last = std::move(last);
  }
  // Raised after the lock is released, so a reader can briefly see the class count ahead of this
  // total.
  Failures.fetch_add(1);
}

t31::FailureStats VPN::FailureStats() const {
  std::lock_guard diag(diagMu_);
  return diagnostics_;
}

StopCause VPN::Stopped() const {
  std::lock_guard diag(diagMu_);
  return stopCause_;
}

AccountStatus VPN::Account() const {
  std::lock_guard diag(diagMu_);
  return account_;
}

void VPN::stop(StopCause reason) {
  {
    std::lock_guard diag(diagMu_);
    // A later reason is dropped, but the cancel below still runs.
    if (stopCause_.none()) stopCause_ = std::move(reason);
  }
  // Called after the cause is stored and the lock released, so code woken by the cancel can call
  // Stopped() without deadlock and finds the reason.
  if (cancel_) cancel_();
}

void VPN::accountError(const Error& err) {
  if (auto state = AccountStateIn(err.text())) stop(StopCause::Of(*state));
}

}  // namespace t31
