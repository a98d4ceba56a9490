#pragma once
// TCP headers and options (RFC 9293, RFC 7323 window scale, RFC 2018 SACK).
#include <array>
#include <cstdint>
#include <span>

namespace t31::netstack {

inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kPSH = 0x08;
inline constexpr std::uint8_t kACK = 0x10;

inline constexpr std::size_t kTcpHeaderLen = 20;

struct TcpOptions {
  std::uint16_t mss = 0;    // 0: not given
  int wscale = -1;          // -1: not given
  bool sackPermitted = false;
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

// Splits a TCP header (the checksum is checked by the caller). False when malformed.
bool ParseTcp(std::span<const std::uint8_t> bytes, TcpSegment& out);
// Reads the options of a SYN. False when an option's length is impossible.
bool ParseTcpOptions(std::span<const std::uint8_t> options, TcpOptions& out);

// Sequence number comparisons modulo 2^32.
inline bool SeqLT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool SeqGE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace t31::netstack
