#pragma once
// The period of a mode's status loop.
#include <chrono>

namespace t31 {

// A ticker that never queues more than one tick: a tick missed while busy fires once, at once,
// and the following ones keep the original phase.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  std::chrono::steady_clock::time_point Next() const { return next_; }
  bool Due() const { return std::chrono::steady_clock::now() >= next_; }
  // Marks the pending tick as taken.
  void Taken() {
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    while (next_ + period_ <= now) next_ += period_;
  }

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace t31
