#pragma once
// Teardown steps registered as resources are obtained; they run last-registered first when the
// run ends, on every way out, on the run's loop.
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace t31 {

class Teardown {
 public:
  using Step = std::function<boost::asio::awaitable<void>()>;

  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  void add(std::function<void()> step) {
    steps_.push_back([step = std::move(step)]() -> boost::asio::awaitable<void> {
      step();
      co_return;
    });
  }
  // A step that waits (an orderly close, a last service call).
  void addAsync(Step step) { steps_.push_back(std::move(step)); }

  boost::asio::awaitable<void> runAll() {
    while (!steps_.empty()) {
      Step step = std::move(steps_.back());  // lives while its coroutine runs
      steps_.pop_back();
      co_await step();
    }
  }

 private:
  std::vector<Step> steps_;
};

}  // namespace t31
