// The engine record: relay slots, failure accounting, stop reasons and the account-error check.
#include "vpn/vpn.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/hostport.hpp"
#include "protocol/limits.hpp"

namespace t31 {

namespace {

constexpr std::int64_t kMaxRelayLimit = 5120;

// True when the host of `address` (host:port) is an IPv6 address that is not IPv4-mapped. An
// empty or unparsable address counts as IPv4.
bool isIPv6Target(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(hp->first), ec);
  if (ec || !ip.is_v6()) return false;
  return !ip.to_v6().is_v4_mapped();
}

}  // namespace

// A limit of 256 is returned as it is, while 0 or 5121 falls through to VIPLimit(vipLevel). The
// range check comes before the cast, so narrowing to int loses nothing.
int relayLimit(std::int64_t concurrencyLimit, std::int64_t vipLevel) {
  if (concurrencyLimit >= 1 && concurrencyLimit <= kMaxRelayLimit) return static_cast<int>(concurrencyLimit);
  return VIPLimit(vipLevel);
}

VPN::VPN(Private, boost::asio::any_io_executor ex, Client& client, int limit, EngineHooks hooks)
    : ex_(std::move(ex)), client_(client), limit_(limit), hooks_(std::move(hooks)) {}

VPN::~VPN() {
  if (cancel_) cancel_();
}

// Takes a relay slot and a flow count together; releaseSlot and flowDone give them back
// separately. Close sets closed_ under the same lock, so a flow is either counted before that or
// refused.
bool VPN::begin() {
  std::lock_guard life(lifeMu_);
  if (closed_) return false;
  // Only begin adds tokens, under lifeMu; a concurrent release can only make room.
  if (slots_.load() < limit_) {
    slots_.fetch_add(1);
    wg_.fetch_add(1);
    return true;
  }
  failed("capacity", "", Error("本机并发隧道已满（" + std::to_string(limit_) + "）"));
  return false;
}

void VPN::releaseSlot() { slots_.fetch_sub(1); }

void VPN::flowDone() {
  // fetch_sub returns the count before the subtraction, so 1 means the last flow has just ended.
  if (wg_.fetch_sub(1) == 1) wgSignal_.Notify();
}

void VPN::failed(std::string_view network, std::string_view address, const Error& err) {
  // Must come before diagMu_ is locked, because stop takes that mutex itself. If the context is
  // done afterwards, the error stays out of the counters.
  accountError(err);
  if (ctx_ && ctx_->done()) return;
  {
    std::lock_guard diag(diagMu_);
    bool v6 = isIPv6Target(address);
    auto& d = diagnostics_;
    if (network == "capacity") {
      ++d.Capacity;
    } else if (network == "tcp") {
      ++(v6 ? d.TCP6 : d.TCP4);
    } else if (network == "udp" && v6) {
      ++d.UDP6;
    } else {
      ++d.UDP4;
    }
    // begin passes an empty address, so a refusal for lack of slots reads "capacity : " followed
    // by the error text.
    d.Last = std::string(network) + " " + std::string(address) + ": " + err.text();
  }
  Failures.fetch_add(1);
}

t31::FailureStats VPN::FailureStats() const {
  std::lock_guard diag(diagMu_);
  return diagnostics_;
}

std::string VPN::StopReason() const {
  std::lock_guard diag(diagMu_);
  return stopReason_;
}

AccountStatus VPN::Account() const {
  std::lock_guard diag(diagMu_);
  return account_;
}

void VPN::stop(std::string_view reason) {
  {
    std::lock_guard diag(diagMu_);
    // The first reason stays; a later call still cancels but does not replace it. The lock is
    // released before cancel_ runs, so work set off by the cancellation can take diagMu_.
    if (stopReason_.empty()) stopReason_ = reason;
  }
  if (cancel_) cancel_();
}

void VPN::accountError(const Error& err) {
  const std::string& text = err.text();
  for (auto state : kAccountStateTexts) {
    if (text.find(state) != std::string::npos) {
      stop(state);
      return;
    }
  }
}

}  // namespace t31
