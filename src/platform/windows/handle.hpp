#pragma once
// A Windows handle closed once, on every way out. Both "no handle" values of the API (null and
// INVALID_HANDLE_VALUE) count as empty.
#include "platform/windows/win.hpp"

namespace t31::platform {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  // Gives the handle up without closing it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  bool ok() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace t31::platform
