#pragma once
// countWriter: a byte writer that passes every write on to the writer it wraps and adds the count
// that writer reports as written (a partial count with an error too) to one engine counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31 {

// What a write reports: the bytes written, and the error that stopped it (if any). A write that
// returns no error has written everything.
struct WriteResult {
  std::size_t n = 0;
  Status err;
};

// W: any type with `boost::asio::awaitable<WriteResult> Write(std::span<const std::uint8_t>)`.
template <class W>
class countWriter {
 public:
  countWriter(W& w, std::atomic<std::uint64_t>& n) : w_(w), n_(n) {}

  boost::asio::awaitable<WriteResult> Write(std::span<const std::uint8_t> p) {
    WriteResult r = co_await w_.Write(p);
    n_.fetch_add(r.n, std::memory_order_relaxed);
    co_return r;
  }

 private:
  W& w_;
  std::atomic<std::uint64_t>& n_;
};

}  // namespace t31
