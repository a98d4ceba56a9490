#pragma once
// Joining a WebSocket frame's header with its payload. The WebSocket writes each frame as its
// header (2 to 14 bytes) followed by the payload; a TLS layer makes a record of every write it is
// given, so a header written alone would cost a record, and a send, of its own. Both TLS layers
// under our WebSockets (CoalescingStream over asio::ssl, and TlsSocket) send a short first buffer
// together with the start of what follows it, in one record.
#include <algorithm>
#include <cstddef>
#include <iterator>

#include <boost/asio/buffer.hpp>

namespace t31 {

inline constexpr std::size_t CoalesceShortHead = 64;          // a frame header and then some
inline constexpr std::size_t CoalesceRecordPayload = 16384;  // the payload of one TLS record

// How many bytes from the start of `buffers` go out copied together into one record: 0 when the
// sequence is written as it is (its first non-empty buffer is longer than CoalesceShortHead, or
// no buffer follows it), else the whole sequence up to one record's payload. What is written is
// a prefix of `buffers` either way, so a caller continues a short write from where it stopped.
template <class ConstBuffers>
std::size_t CoalescedSize(const ConstBuffers& buffers) {
  auto it = boost::asio::buffer_sequence_begin(buffers);
  auto end = boost::asio::buffer_sequence_end(buffers);
  std::size_t first = 0;
  while (it != end && (first = boost::asio::const_buffer(*it).size()) == 0) ++it;
  if (it == end || std::next(it) == end || first > CoalesceShortHead) return 0;
  return std::min(boost::asio::buffer_size(buffers), CoalesceRecordPayload);
}

}  // namespace t31
