#pragma once
// Teardown steps registered as resources are obtained; they run last-registered first when the
// run ends, on every way out.
#include <functional>
#include <vector>

namespace t31 {

class Teardown {
 public:
  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;
  ~Teardown() { runAll(); }

  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace t31
