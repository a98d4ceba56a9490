/*
 * Moves packets between the program and a Wintun adapter through the session's ring buffers. Open
 * builds adapter, session and a duplicated read event in that order, undoing the earlier steps
 * when a later one fails. A reader calls TryRead until it returns 0, then awaits WaitReadable.
 * Packets the send ring has no room for wait in queue_, which both TryRead and Write try to empty
 * first. After Close, reads, waits and writes fail.
 */
#include "platform/windows/tun_device.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/windows/win_error.hpp"

namespace t31::platform {

TunDevice::TunDevice(boost::asio::any_io_executor ex, const Wintun* api, Wintun::Adapter adapter,
                     Wintun::Session session, HANDLE readEvent, std::string name, std::size_t mtu)
    : api_(api), adapter_(adapter), session_(session), readEvent_(ex), name_(std::move(name)), mtu_(mtu) {
  // The event belongs to the session; object_handle owns the duplicate Open made of it.
  boost::system::error_code ec;
  readEvent_.assign(readEvent, ec);
  // On failure readEvent_ has not taken the duplicate, so it is closed here; Open then notices
  // through is_open.
  if (ec) CloseHandle(readEvent);
}

TunDevice::~TunDevice() { Close(); }

Result<std::shared_ptr<TunDevice>> TunDevice::Open(boost::asio::any_io_executor ex, std::string_view name,
                                                   std::size_t mtu) {
  auto api = Wintun::Load();
  if (!api) return fail(Error("open tun: " + api.error().text(), api.error()));
  const Wintun* w = *api;
  std::wstring wname = wide(name);
  Wintun::Adapter adapter = w->CreateAdapter(wname.c_str(), L"WireGuard", nullptr);
  if (!adapter) {
    return fail(wrap("create tun: ", wrap("Error creating interface: ", windowsError(GetLastError()))));
  }
  Wintun::Session session = w->StartSession(adapter, kRingCapacity);
  if (!session) {
    Error e = windowsError(GetLastError());
    w->CloseAdapter(adapter);
    return fail(wrap("create tun: ", wrap("Error starting session: ", e)));
  }
  // Without its read event the device could never learn of a packet: that is an error, not a
  // device that stays silent.
  HANDLE dup = nullptr;
  HANDLE readEvent = w->GetReadWaitEvent(session);
  if (readEvent == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), readEvent, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    // The error is saved before the clean-up calls can overwrite it.
    Error e = windowsError(GetLastError());
    w->EndSession(session);
    w->CloseAdapter(adapter);
    return fail(wrap("create tun: ", wrap("Error getting read event: ", e)));
  }
  auto dev = std::shared_ptr<TunDevice>(new TunDevice(std::move(ex), w, adapter, session, dup, std::string(name), mtu));
  // The device already owns session and adapter, so its destructor releases them on this return.
  if (!dev->readEvent_.is_open()) return fail("create tun: Error getting read event: cannot wait on the event");
  return dev;
}

Result<std::size_t> TunDevice::TryRead(std::span<std::uint8_t> buf) {
  if (closed_) return fail("tun device closed");
  flush();
  DWORD size = 0;
  BYTE* packet = api_->ReceivePacket(session_, &size);
  if (!packet) {
    DWORD err = GetLastError();
    if (err == ERROR_NO_MORE_ITEMS) return 0;
    return fail(windowsError(err));
  }
  // A packet longer than the buffer is cut: 1500 bytes read into 1400 give 1400, and the rest is
  // lost with the release.
  std::size_t n = std::min<std::size_t>(size, buf.size());
  std::memcpy(buf.data(), packet, n);
  api_->ReleaseReceivePacket(session_, packet);
  return n;
}

boost::asio::awaitable<Status> TunDevice::WaitReadable() {
  if (closed_) co_return fail("tun device closed");
  // A CancelWait that came before the wait is remembered and ends this one call; the flag is then
  // cleared so the next can wait.
  if (cancelled_) {
    cancelled_ = false;
    co_return fail(ErrCanceled());
  }
  auto [ec] = co_await readEvent_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  cancelled_ = false;
  // Close also aborts the wait, so closed_ is tested before ec to report the closing rather than a
  // cancellation.
  if (closed_) co_return fail("tun device closed");
  if (ec) co_return fail(fromErrorCode(ec));
  co_return Status{};
}

bool TunDevice::send(std::span<const std::uint8_t> packet) {
  BYTE* out = api_->AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
  if (!out) return false;
  std::memcpy(out, packet.data(), packet.size());
  api_->SendPacket(session_, out);
  return true;
}

// Sends from the front and stops at the first refusal, which keeps the remaining packets in order.
void TunDevice::flush() {
  while (!queue_.empty() && send(queue_.front())) queue_.pop_front();
}

Status TunDevice::Write(std::span<const std::uint8_t> packet) {
  if (closed_) return fail("tun device closed");
  if (packet.empty() || packet.size() > 0xFFFF) return fail("packet size out of range");
  flush();
  // A new packet goes straight to the ring only when none is waiting; otherwise it would overtake
  // older ones.
  if (queue_.empty() && send(packet)) return {};
  DWORD err = GetLastError();
  // Only a full ring leads to queueing; other errors are returned. Success can therefore mean
  // queued, not yet sent.
  if (queue_.empty() && err != ERROR_BUFFER_OVERFLOW) return fail(windowsError(err));
  if (queue_.size() >= kMaxQueued) return fail("tun send queue full: packet dropped");
  queue_.emplace_back(packet.begin(), packet.end());
  return {};
}

void TunDevice::CancelWait() {
  cancelled_ = true;
  boost::system::error_code ec;
  readEvent_.cancel(ec);
}

void TunDevice::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  // The wait ends before the session that signals its event, and the session ends before its
  // adapter. Packets still queued are dropped.
  readEvent_.close(ec);
  queue_.clear();
  api_->EndSession(session_);
  api_->CloseAdapter(adapter_);
}

}  // namespace t31::platform
