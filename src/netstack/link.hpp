#pragma once
// A Link carries whole IP packets (IPv4 or IPv6, no framing) between the stack and whatever is
// below it: the TUN device, or an in-memory link in tests.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31::netstack {

class Link {
 public:
  virtual ~Link() = default;

  // The largest packet the link carries.
  virtual std::size_t Mtu() const = 0;
  // Copies the next waiting packet into buf and returns its length; 0 when none is waiting. A
  // packet longer than buf is cut short (the stack drops it as malformed). Fails once closed.
  virtual Result<std::size_t> TryRead(std::span<std::uint8_t> buf) = 0;
  // Completes when a packet may be waiting, or with an error when the link was closed or the
  // wait cancelled.
  virtual boost::asio::awaitable<Status> WaitReadable() = 0;
  // Sends one whole packet without waiting. A full link drops the packet and says so.
  virtual Status Write(std::span<const std::uint8_t> packet) = 0;
  // Segmentation offload on the way out: the largest IP packet that WriteTcpSegments takes, or 0
  // when the link takes none (the stack then sends segments of at most the MTU).
  virtual std::size_t SegmentationLimit() const { return 0; }
  // Sends one IPv4 or IPv6 TCP packet whose payload is longer than `mss`, as the packets of at
  // most `mss` payload bytes each that it stands for (the link, or the kernel behind it, cuts it;
  // flags that belong to the last piece go on the last piece). `headerLen` covers the IP and TCP
  // headers. The TCP checksum field holds only the pseudo-header's folded sum over the whole
  // packet's TCP length, not complemented: the checksum of each piece is completed below. A link
  // that stops taking offloaded packets says so with an error and returns 0 from then on.
  virtual Status WriteTcpSegments(std::span<const std::uint8_t> packet, std::size_t headerLen, std::size_t mss) {
    (void)packet;
    (void)headerLen;
    (void)mss;
    return fail("link takes no segmentation offload");
  }
  // Ends a pending WaitReadable (with ErrCanceled); the link stays open.
  virtual void CancelWait() = 0;
  // Closes the link; pending and later operations fail. Closing twice does nothing more.
  virtual void Close() = 0;
};

}  // namespace t31::netstack
