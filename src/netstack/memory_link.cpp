/*
 * Two queues with a signal each stand in for a device: Inject fills in_, which TryRead drains, and
 * Write fills out_, which Take and Next drain. Waiters recheck queue and flags after each wake-up,
 * so a notification alone never counts as a packet.
 */
#include "netstack/memory_link.hpp"

#include <algorithm>
#include <cstring>

namespace t31::netstack {

void MemoryLink::Inject(std::span<const std::uint8_t> packet) {
  in_.emplace_back(packet.begin(), packet.end());
  inSignal_.Notify();
}

bool MemoryLink::Take(std::vector<std::uint8_t>& out) {
  if (out_.empty()) return false;
  out = std::move(out_.front());
  out_.pop_front();
  return true;
}

boost::asio::awaitable<bool> MemoryLink::Next(std::vector<std::uint8_t>& out, Clock::time_point deadline) {
  while (out_.empty() && Clock::now() < deadline) co_await outSignal_.Wait(deadline);
  co_return Take(out);
}

Result<std::size_t> MemoryLink::TryRead(std::span<std::uint8_t> buf) {
  if (closed_) return fail("link closed");
  if (in_.empty()) return 0;
  auto& p = in_.front();
  std::size_t n = std::min(p.size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), p.data(), n);
  // The whole packet goes, even if buf took only part of it; the rest is not kept for the next
  // read.
  in_.pop_front();
  return n;
}

boost::asio::awaitable<Status> MemoryLink::WaitReadable() {
  // An earlier cancel is forgotten here, so CancelWait affects only a wait already running.
  cancelled_ = false;
  while (in_.empty() && !closed_ && !cancelled_) co_await inSignal_.Wait(Clock::time_point::max());
  if (closed_) co_return fail("link closed");
  // A packet that arrived together with the cancel wins.
  if (cancelled_ && in_.empty()) co_return fail(ErrCanceled());
  co_return Status{};
}

Status MemoryLink::Write(std::span<const std::uint8_t> packet) {
  if (closed_) return fail("link closed");
  if (packet.size() > mtu_) return fail("packet larger than the link MTU");
  out_.emplace_back(packet.begin(), packet.end());
  outSignal_.Notify();
  return {};
}

void MemoryLink::CancelWait() {
  cancelled_ = true;
  inSignal_.Notify();
}

void MemoryLink::Close() {
  closed_ = true;
  inSignal_.Notify();
  outSignal_.Notify();
}

}  // namespace t31::netstack
