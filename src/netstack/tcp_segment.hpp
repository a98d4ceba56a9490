#pragma once
// TCP headers and options (RFC 9293, RFC 7323 window scale, RFC 2018 SACK): checked parsing of
// untrusted segments and writing of our own. The checksum is the caller's (checksum.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/bytes.hpp"

namespace t31::netstack {

inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kPSH = 0x08;
inline constexpr std::uint8_t kACK = 0x10;

inline constexpr std::size_t kTcpHeaderLen = 20;
// The most option bytes a header holds (data offset 15 words).
inline constexpr std::size_t kMaxTcpOptionsLen = 40;

// The options of a SYN, read or to be written.
struct TcpOptions {
  std::uint16_t mss = 0;    // 0: not given
  int wscale = -1;          // -1: not given
  bool sackPermitted = false;
  friend bool operator==(const TcpOptions&, const TcpOptions&) = default;
};

// Bytes [begin, end) received beyond the cumulative acknowledgement (RFC 2018).
struct SackBlock {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};
// Without timestamps, four blocks fit the option space (2 + 4 * 8 bytes after two no-ops).
inline constexpr std::size_t kMaxSackBlocks = 4;

// The SACK option of a segment, read.
struct TcpSack {
  std::array<SackBlock, kMaxSackBlocks> blocks{};
  std::size_t count = 0;
  std::span<const SackBlock> Blocks() const { return {blocks.data(), count}; }
};

struct TcpSegment {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> options;
  std::span<const std::uint8_t> payload;
  // Sequence space the segment occupies: payload, plus one each for SYN and FIN.
  std::uint32_t seqLen() const {
    return static_cast<std::uint32_t>(payload.size()) + ((flags & kSYN) ? 1 : 0) + ((flags & kFIN) ? 1 : 0);
  }
};

// --- parsing ------------------------------------------------------------------------------

// Splits a TCP header (the checksum is checked by the caller). False when malformed.
bool ParseTcp(std::span<const std::uint8_t> bytes, TcpSegment& out);
// Reads the options of a SYN. False when an option's length is impossible.
bool ParseTcpOptions(std::span<const std::uint8_t> options, TcpOptions& out);
// Reads the SACK blocks of a segment's options (none when it has no SACK option). False when an
// option's length is impossible or a SACK option holds no whole block or more than four.
bool ParseTcpSack(std::span<const std::uint8_t> options, TcpSack& out);

// --- writing ------------------------------------------------------------------------------

// Writes the options of a SYN at `out`: MSS when given, then window scale and SACK-permitted
// when given, each padded with no-ops to four bytes. Returns their length (at most 12).
std::size_t WriteTcpOptions(std::uint8_t* out, const TcpOptions& options);
// Writes a SACK option with the first kMaxSackBlocks of `blocks` after two no-ops at `out`.
// Returns its length: 0 when there are no blocks, at most 36.
std::size_t WriteTcpSack(std::uint8_t* out, std::span<const SackBlock> blocks);

// Writes the fixed 20-byte header of `seg` (ports, numbers, flags, window; options and payload
// are not looked at) at `out`, for `optionsLen` bytes of options that follow it (a multiple of
// four). The checksum and urgent pointer are zero; the caller fills in the checksum.
inline void WriteTcpHeader(std::uint8_t* out, const TcpSegment& seg, std::size_t optionsLen) {
  Store16(out, seg.srcPort);
  Store16(out + 2, seg.dstPort);
  Store32(out + 4, seg.seq);
  Store32(out + 8, seg.ack);
  out[12] = static_cast<std::uint8_t>(((kTcpHeaderLen + optionsLen) / 4) << 4);
  out[13] = seg.flags;
  Store16(out + 14, seg.window);
  Store16(out + 16, 0);
  Store16(out + 18, 0);
}

// Sequence number comparisons modulo 2^32.
inline bool SeqLT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool SeqGE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace t31::netstack
