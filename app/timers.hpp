#pragma once
// A one-shot timer on a thread of its own: it only calls its action (which must be safe from any
// thread, such as cancelling a context and writing a notice) unless it is stopped first.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace t31 {

class OneShotTimer {
 public:
  template <class TimePoint>
  OneShotTimer(TimePoint at, std::function<void()> fire)
      : thread_([this, at, fire = std::move(fire)] {
          std::unique_lock lk(mu_);
          if (cv_.wait_until(lk, at, [this] { return stopped_; })) return;
          lk.unlock();
          fire();
        }) {}
  ~OneShotTimer() { stop(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace t31
