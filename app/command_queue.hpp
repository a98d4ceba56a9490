#pragma once
// Hand-over of input lines from a reader thread to a mode's loop, and the loop's wait for the
// first of: a line, the end of input, its ticker, or the end of a context.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace t31 {

// A queue of capacity zero: Put returns only once the loop has taken the line.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  enum class Event { Command, Closed, Tick, Ended };

  // Shared by the loop and the reader thread, which may outlive the loop.
  static std::shared_ptr<CommandQueue> Make(Ctx ctx);

  // Reader side. Hands `line` over; returns false (and closes the queue) when the context ends
  // first.
  bool Put(std::string line);
  void Close();

  // Loop side. Waits until `tickAt`, a line, the close or the end of the context, whichever comes
  // first; a line is returned in `line`.
  Event Wait(std::chrono::steady_clock::time_point tickAt, std::string& line);

 private:
  explicit CommandQueue(Ctx ctx) : ctx_(std::move(ctx)) {}
  Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool closed_ = false;
  Registration reg_;
};

// A ticker that never queues more than one tick: a tick missed while busy fires once, at once,
// and the following ones keep the original phase.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  std::chrono::steady_clock::time_point Next() const { return next_; }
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
