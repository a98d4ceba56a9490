// The reader of a Linux TUN device with offloads: one read is a virtio-net header and a packet,
// perhaps a TCP super-packet to cut into segments or a packet whose checksum is left to us. The
// kernel builds these, but nothing here may trust more than the kernel promises, and what comes
// out goes on to the stack's IP parser as it does in use.
//
// Input: one byte that picks the size of the buffer the packets are copied into (the stack's own
// 65,575 bytes, or smaller, which cuts packets short), then the read as the device returns it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "netstack/packet.hpp"
#include "platform/linux/tun_offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t kStackBuffer = 65535 + t31::netstack::kIPv6HeaderLen;
  const std::size_t room = data[0] < 0x80 ? kStackBuffer : 1280 + std::size_t{data[0]} * 8;
  // Exactly `room` bytes, so that a write past them is caught.
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[room]);

  t31::platform::OffloadReader reader;
  if (!reader.Load({data + 1, size - 1})) return 0;
  // Every segment carries at least one payload byte (or is the one header-only packet), so a
  // 64 KiB read cannot give more packets than this.
  for (std::size_t packets = 0;; ++packets) {
    if (packets > 65536) std::abort();
    std::size_t n = reader.Next({out.get(), room});
    if (n == 0) break;
    if (n > room) std::abort();
    t31::netstack::IpPacket ip;
    (void)t31::netstack::ParseIp({out.get(), n}, ip);
  }
  if (!reader.Empty()) std::abort();
  return 0;
}
