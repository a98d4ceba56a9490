#pragma once
// A byte ring that grows by doubling up to a fixed limit. TCP keeps its receive data (in order
// and, beyond the in-order end, out-of-order pieces at their offsets) and its unacknowledged send
// data in one of these, so a connection that moved little data holds little memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace t31::netstack {

// The bytes that a group of rings (all TCP buffers of a stack) may hold together. A ring that
// would pass it does not grow: its connection's window stays at what it has.
class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}
  bool Take(std::size_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Give(std::size_t n) { used_ -= n; }
  std::size_t Available() const { return limit_ - used_; }
  std::size_t Used() const { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t limit, std::shared_ptr<BufferBudget> budget = nullptr)
      : limit_(limit), budget_(std::move(budget)) {}
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }
  std::size_t capacity() const { return cap_; }
  std::size_t free() const { return limit_ - size_; }
  // How far the ring can grow now: its limit, or less while the budget has no room for the next
  // capacity (it grows by doubling).
  std::size_t reachable() const;

  // Makes room for `n` bytes counted from the front (n <= limit). False when over the limit.
  bool Reserve(std::size_t n);
  // Appends up to free() bytes; returns how many.
  std::size_t Append(std::span<const std::uint8_t> data);
  // Writes data at `offset` from the front, beyond or inside the stored bytes, without changing
  // size(). The caller keeps offset + data.size() <= limit.
  bool WriteAt(std::size_t offset, std::span<const std::uint8_t> data);
  // Marks `n` bytes after the stored ones (written by WriteAt) as stored.
  void Extend(std::size_t n) { size_ += n; }
  // Copies bytes starting at `offset` into out; returns how many were copied.
  std::size_t Peek(std::size_t offset, std::span<std::uint8_t> out) const;
  void Consume(std::size_t n);
  // Drops the storage when empty.
  void Release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;  // power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::shared_ptr<BufferBudget> budget_;
};

}  // namespace t31::netstack
