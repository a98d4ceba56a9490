#pragma once
// The sequence ranges a TCP receiver holds beyond its cumulative acknowledgement (rcv.nxt):
// sorted, merged where they touch, bounded in count. They are what its SACK blocks report, and
// they join the in-order data once rcv.nxt reaches them. The bytes live in the receive buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "netstack/tcp_segment.hpp"

namespace t31::netstack {

class SackRanges {
 public:
  explicit SackRanges(std::size_t maxRanges) : max_(maxRanges) {}

  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }
  // In sequence order.
  std::span<const SackBlock> Blocks() const { return ranges_; }

  // Whether [begin, end) may be kept: while there are fewer than the most ranges, or when it
  // touches a range it would merge with.
  bool CanAdd(std::uint32_t begin, std::uint32_t end) const {
    auto it = firstReaching(begin);
    return ranges_.size() < max_ || (it != ranges_.end() && SeqLE(it->begin, end));
  }
  // Adds [begin, end) (CanAdd said yes), merged with the ranges it touches.
  void Add(std::uint32_t begin, std::uint32_t end) {
    auto first = firstReaching(begin);
    auto last = first;
    while (last != ranges_.end() && SeqLE(last->begin, end)) {
      if (SeqLT(last->begin, begin)) begin = last->begin;
      if (SeqGT(last->end, end)) end = last->end;
      ++last;
    }
    first = ranges_.erase(first, last);
    ranges_.insert(first, {begin, end});
  }
  // The in-order data now ends at `next`: the ranges it reaches are taken off, and the count of
  // their bytes beyond `next` returned (the in-order data grows by that much).
  std::uint32_t Advance(std::uint32_t next) {
    std::uint32_t reached = next;
    std::size_t n = 0;
    for (; n < ranges_.size() && SeqLE(ranges_[n].begin, reached); ++n) {
      if (SeqGT(ranges_[n].end, reached)) reached = ranges_[n].end;
    }
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(n));
    return reached - next;
  }
  void Clear() { ranges_.clear(); }

 private:
  // The first range that ends at or after `seq`.
  std::vector<SackBlock>::const_iterator firstReaching(std::uint32_t seq) const {
    return std::find_if(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) { return SeqGE(r.end, seq); });
  }
  std::vector<SackBlock>::iterator firstReaching(std::uint32_t seq) {
    return std::find_if(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) { return SeqGE(r.end, seq); });
  }

  std::size_t max_;
  std::vector<SackBlock> ranges_;
};

}  // namespace t31::netstack
