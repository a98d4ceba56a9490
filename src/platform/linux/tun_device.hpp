#pragma once
// The Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) as the stack's Link: whole IPv4/IPv6
// packets, no framing. The interface exists while the device is open and is removed on Close.
// The device is opened with virtio-net headers and TCP segmentation offload where the kernel has
// them: local senders then hand over up to 64 KiB per read instead of one segment, which the
// device cuts into MTU-sized packets itself, so the stack sees exactly what it would without.
// The other way, the stack hands over TCP packets of up to 64 KiB with a partial checksum, and
// the kernel cuts them (or delivers them whole to a local socket).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"
#include "netstack/link.hpp"
#include "platform/linux/tun_offload.hpp"

namespace t31::platform {

class TunDevice : public netstack::Link {
 public:
  // Creates the interface `name` (used verbatim) in the calling thread's network namespace,
  // sets its MTU and brings it up. `offload` false opens it without virtio-net headers: one
  // packet per read and write.
  static Result<std::shared_ptr<TunDevice>> Open(boost::asio::any_io_executor ex, std::string_view name,
                                                 std::size_t mtu, bool offload = true);
  ~TunDevice() override;

  const std::string& Name() const { return name_; }

  std::size_t Mtu() const override { return mtu_; }
  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  Status Write(std::span<const std::uint8_t> packet) override;
  std::size_t SegmentationLimit() const override { return vnet_ && segmentWrites_ ? 65535 : 0; }
  Status WriteTcpSegments(std::span<const std::uint8_t> packet, std::size_t headerLen, std::size_t mss) override;
  void CancelWait() override;
  void Close() override;

 private:
  TunDevice(boost::asio::any_io_executor ex, int fd, std::string name, std::size_t mtu, bool vnet);

  boost::asio::posix::stream_descriptor fd_;
  std::string name_;
  std::size_t mtu_;
  bool closed_ = false;
  bool vnet_ = false;
  bool segmentWrites_ = true;  // cleared when the kernel refuses an offloaded write
  std::vector<std::uint8_t> read_;  // one read with its virtio-net header (vnet_ only)
  OffloadReader reader_;
};

}  // namespace t31::platform
