#pragma once
// Packets that a TUN device with IFF_VNET_HDR and TCP segmentation offload hands over: each read
// starts with a virtio-net header, may carry a TCP "super-packet" of up to 64 KiB that the kernel
// did not cut into MTU-sized segments, and may leave the transport checksum to us. OffloadReader
// turns such a read into the plain, MTU-sized packets with complete checksums that the stack
// expects, one at a time. The kernel's own packets are trusted for the header fields it promises
// (the segment size); everything else is checked, and what does not fit is dropped.
#include <cstddef>
#include <cstdint>
#include <span>

namespace t31::platform {

inline constexpr std::size_t kVnetHdrLen = 10;  // struct virtio_net_hdr
// Its flags and segmentation types.
inline constexpr std::uint8_t kNeedsCsum = 1;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;

class OffloadReader {
 public:
  // Takes one read (header and packet); the bytes must stay in place until the reader is drained.
  // False when the read is not usable at all (it is then dropped).
  bool Load(std::span<const std::uint8_t> read);
  // Copies the next packet into out and returns its length: 0 when the read is used up. A packet
  // longer than out is cut short, as the link's contract says.
  std::size_t Next(std::span<std::uint8_t> out);
  bool Empty() const { return pos_ >= end_; }

 private:
  std::span<const std::uint8_t> pkt_;
  std::size_t ipLen_ = 0;     // IP header with any IPv6 extension headers, of a super-packet
  std::size_t hdrLen_ = 0;    // IP and TCP headers of a super-packet
  std::size_t segSize_ = 0;   // payload bytes per segment; 0: a single packet
  std::size_t pos_ = 0;       // next payload byte (super-packet) or 0/1 (single packet)
  std::size_t end_ = 0;
  std::uint32_t segIndex_ = 0;
  std::size_t csumStart_ = 0;  // a single packet's checksum to complete, when csumNeeded_
  std::size_t csumOffset_ = 0;
  bool csumNeeded_ = false;
};

}  // namespace t31::platform
