#pragma once
// Runs a step on every way out of a scope: `auto closeCh = onExit([&] { ch.Close(); });`.
#include <utility>

namespace t31 {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  // The step is not run after all.
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
[[nodiscard]] ScopeExit<F> onExit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace t31
