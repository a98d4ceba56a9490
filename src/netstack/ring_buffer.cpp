#include "netstack/ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace t31::netstack {

namespace {
// The first storage a ring takes. Small: most connections start with a request or a handshake of
// a few hundred bytes, and a ring that is handed a large write grows to it in one step (Reserve).
// Rings of new connections are given back only a while after they empty (idleRelease), and the
// holes they leave between longer-lived objects stay in the process: with 4 KiB, a burst of
// 1,000 connections that each moved a byte left ~6 MiB of such holes.
constexpr std::size_t kMinCapacity = 512;
}

RingBuffer::~RingBuffer() {
  if (budget_) budget_->Give(cap_);
}

std::size_t RingBuffer::reachable() const {
  if (!budget_) return limit_;
  const std::size_t room = budget_->Available();
  std::size_t best = cap_;
  for (std::size_t c = std::max(cap_ * 2, kMinCapacity); c <= limit_ * 2 && c - cap_ <= room; c *= 2) best = c;
  return std::min(best, limit_);
}

bool RingBuffer::Reserve(std::size_t n) {
  if (n > limit_) return false;
  if (n <= cap_) return true;
  std::size_t cap = std::max(cap_, kMinCapacity);
  while (cap < n) cap *= 2;
  if (budget_ && !budget_->Take(cap - cap_)) return false;
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  // Keep everything up to the old capacity: out-of-order bytes may sit beyond size_.
  if (cap_ > 0) {
    std::size_t first = cap_ - head_;
    std::memcpy(data.get(), data_.get() + head_, first);
    std::memcpy(data.get() + first, data_.get(), head_);
  }
  data_ = std::move(data);
  cap_ = cap;
  head_ = 0;
  return true;
}

std::size_t RingBuffer::Append(std::span<const std::uint8_t> data) {
  std::size_t n = std::min(data.size(), free());
  if (n == 0) return 0;
  if (!Reserve(size_ + n)) return 0;
  WriteAt(size_, data.first(n));
  size_ += n;
  return n;
}

// Leaves size_ alone, so bytes written past it stay invisible to Peek.
bool RingBuffer::WriteAt(std::size_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  if (!Reserve(offset + data.size())) return false;
  std::size_t pos = (head_ + offset) & (cap_ - 1);
  std::size_t first = std::min(data.size(), cap_ - pos);
  std::memcpy(data_.get() + pos, data.data(), first);
  if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
  return true;
}

std::size_t RingBuffer::Peek(std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  std::size_t n = std::min(out.size(), size_ - offset);
  std::size_t pos = (head_ + offset) & (cap_ - 1);
  std::size_t first = std::min(n, cap_ - pos);
  std::memcpy(out.data(), data_.get() + pos, first);
  if (first < n) std::memcpy(out.data() + first, data_.get(), n - first);
  return n;
}

void RingBuffer::Consume(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // Bytes parked beyond size_ keep their place while their offset shrinks: offset 3000 becomes
  // 2000 after consuming 1000.
  if (cap_ > 0) head_ = (head_ + n) & (cap_ - 1);
}

void RingBuffer::Release() {
  if (size_ != 0) return;
  data_.reset();
  if (budget_) budget_->Give(cap_);
  cap_ = 0;
  head_ = 0;
}

}  // namespace t31::netstack
