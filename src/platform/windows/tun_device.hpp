#pragma once
// The TUN device over a Wintun adapter, as the stack's Link: whole IPv4/IPv6 packets. The adapter
// exists from Open until Close, which ends the session and removes the adapter.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "base/error.hpp"
#include "netstack/link.hpp"
#include "platform/windows/wintun.hpp"

namespace t31::platform {

class TunDevice : public netstack::Link {
 public:
  // Creates the adapter `name` (used verbatim; tunnel type "WireGuard") and starts a session with
  // an 8 MiB ring. `mtu` is the MTU towards the stack; the interface's own MTU is left alone.
  // Errors: "create tun: Error creating interface: %w", "create tun: Error starting session: %w",
  // "open tun: %v" when the library cannot be used.
  static Result<std::shared_ptr<TunDevice>> Open(boost::asio::any_io_executor ex, std::string_view name,
                                                 std::size_t mtu);
  ~TunDevice() override;

  const std::string& Name() const { return name_; }

  std::size_t Mtu() const override { return mtu_; }
  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  Status Write(std::span<const std::uint8_t> packet) override;
  void CancelWait() override;
  void Close() override;

  static constexpr DWORD kRingCapacity = 0x800000;
  static constexpr std::size_t kMaxQueued = 1024;  // outgoing packets held while the ring is full

 private:
  TunDevice(boost::asio::any_io_executor ex, const Wintun* api, Wintun::Adapter adapter, Wintun::Session session,
            HANDLE readEvent, std::string name, std::size_t mtu);
  // Moves queued packets into the ring while it has room.
  void flush();
  bool send(std::span<const std::uint8_t> packet);

  const Wintun* api_;
  Wintun::Adapter adapter_;
  Wintun::Session session_;
  boost::asio::windows::object_handle readEvent_;
  std::string name_;
  std::size_t mtu_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::deque<std::vector<std::uint8_t>> queue_;
};

}  // namespace t31::platform
