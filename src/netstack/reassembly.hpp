#pragma once
// Reassembly of IPv4 and IPv6 fragments into whole transport payloads, with bounded memory and a
// time-out. Overlapping fragments drop the whole datagram (RFC 5722 for IPv6; the same for IPv4,
// where overlaps have no honest use).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/packet.hpp"

namespace t31::netstack {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxDatagrams = 64;
    std::size_t maxBytes = 4 << 20;
    Clock::duration timeout = std::chrono::seconds(30);
  };

  enum class Outcome { Pending, Complete, Dropped };

  explicit Reassembler(Limits limits) : limits_(limits) {}
  Reassembler() : Reassembler(Limits{}) {}

  // Adds one fragment. On Complete, `whole` is the reassembled transport payload and `proto` its
  // protocol; both stay valid until the next call.
  Outcome Add(const IpPacket& fragment, Clock::time_point now, std::span<const std::uint8_t>& whole,
              std::uint8_t& proto);
  // Drops datagrams older than the time-out; returns how many.
  std::size_t Expire(Clock::time_point now);
  std::size_t Pending() const { return entries_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    IpAddr src, dst;
    std::uint32_t id = 0;
    std::uint8_t proto = 0;
    bool v6 = false;
    Clock::time_point started;
    std::vector<std::uint8_t> data;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> have;  // sorted [begin, end)
    std::uint32_t total = 0;  // known once the last fragment arrived
    bool totalKnown = false;
  };

  void drop(std::size_t index);

  Limits limits_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  std::vector<std::uint8_t> done_;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers kept for reuse
};

}  // namespace t31::netstack
