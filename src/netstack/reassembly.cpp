#include "netstack/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace t31::netstack {

namespace {
constexpr std::uint32_t kMaxDatagram = 65535;
constexpr std::size_t kMaxPieces = 128;
}

void Reassembler::drop(std::size_t index) {
  auto& e = entries_[index];
  bytes_ -= e.data.capacity();
  e.data.clear();
  if (spare_.size() < 4) spare_.push_back(std::move(e.data));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

Reassembler::Outcome Reassembler::Add(const IpPacket& f, Clock::time_point now, std::span<const std::uint8_t>& whole,
                                      std::uint8_t& proto) {
  Expire(now);
  std::uint32_t begin = f.fragOffset;
  std::uint32_t end = begin + static_cast<std::uint32_t>(f.payload.size());
  if (end > kMaxDatagram || begin >= end) return Outcome::Dropped;

  std::size_t i = 0;
  for (; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (e.id == f.fragId && e.v6 == f.src.v6 && e.src == f.src && e.dst == f.dst && (e.v6 || e.proto == f.proto)) break;
  }
  if (i == entries_.size()) {
    if (entries_.size() >= limits_.maxDatagrams) drop(0);  // the oldest gives way
    Entry e;
    e.src = f.src;
    e.dst = f.dst;
    e.id = f.fragId;
    e.proto = f.proto;
    e.v6 = f.src.v6;
    e.started = now;
    entries_.push_back(std::move(e));
    i = entries_.size() - 1;
  }
  auto& e = entries_[i];
  // The next-header value of the first fragment is the one that counts for IPv6.
  if (begin == 0) e.proto = f.proto;

  bool last = !f.moreFragments;
  if (last) {
    if ((e.totalKnown && e.total != end) || (!e.have.empty() && e.have.back().second > end)) {
      drop(i);
      return Outcome::Dropped;
    }
    e.total = end;
    e.totalKnown = true;
  } else if (e.totalKnown && end > e.total) {
    drop(i);
    return Outcome::Dropped;
  }
  // Any overlap drops the datagram; exact duplicates are overlaps too.
  auto pos = std::lower_bound(e.have.begin(), e.have.end(), std::pair{begin, end});
  if ((pos != e.have.end() && pos->first < end) || (pos != e.have.begin() && std::prev(pos)->second > begin) ||
      e.have.size() >= kMaxPieces) {
    drop(i);
    return Outcome::Dropped;
  }
  if (e.data.size() < end) {
    std::size_t before = e.data.capacity();
    std::size_t growTo = e.totalKnown ? e.total : std::max<std::size_t>(end, std::min<std::size_t>(kMaxDatagram, 2 * end));
    if (bytes_ + growTo > limits_.maxBytes + before) {
      drop(i);
      return Outcome::Dropped;
    }
    // A kept buffer counts against the limit with its whole capacity: it serves a datagram that
    // needs at least that much room and not far less, and only while it fits the limit.
    if (growTo > before && !spare_.empty()) {
      auto& kept = spare_.back();
      if (kept.capacity() >= growTo && kept.capacity() <= 4 * growTo &&
          bytes_ - before + kept.capacity() <= limits_.maxBytes) {
        kept.assign(e.data.begin(), e.data.end());
        std::swap(e.data, kept);
        spare_.pop_back();
      }
    }
    e.data.reserve(growTo);
    e.data.resize(end);
    bytes_ += e.data.capacity() - before;
  }
  std::memcpy(e.data.data() + begin, f.payload.data(), f.payload.size());
  pos = e.have.insert(pos, {begin, end});
  // Merge neighbours that touch.
  if (pos != e.have.begin() && std::prev(pos)->second == pos->first) {
    std::prev(pos)->second = pos->second;
    pos = std::prev(e.have.erase(pos));
  }
  if (std::next(pos) != e.have.end() && std::next(pos)->first == pos->second) {
    pos->second = std::next(pos)->second;
    e.have.erase(std::next(pos));
  }
  if (!(e.totalKnown && e.have.size() == 1 && e.have[0].first == 0 && e.have[0].second == e.total)) {
    return Outcome::Pending;
  }
  // Complete: hand out the buffer and keep the previous one for reuse.
  if (done_.capacity() > 0 && spare_.size() < 4) {
    done_.clear();
    spare_.push_back(std::move(done_));
  }
  bytes_ -= e.data.capacity();
  done_ = std::move(e.data);
  done_.resize(e.total);
  proto = e.proto;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  whole = done_;
  return Outcome::Complete;
}

std::size_t Reassembler::Expire(Clock::time_point now) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries_.size();) {
    if (now - entries_[i].started >= limits_.timeout) {
      drop(i);
      ++n;
    } else {
      ++i;
    }
  }
  return n;
}

}  // namespace t31::netstack
