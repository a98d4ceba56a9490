#pragma once
// Context: a cancellation tree with deadlines. A context ends when it is cancelled, when its
// deadline passes or when its parent ends; err() then tells why (ErrCanceled or
// ErrDeadlineExceeded). Deadlines fire from timers on an executor (WithDeadline and WithTimeout
// in context_asio.hpp). cancel() is thread-safe and may be called from any thread. onCancel
// registrations run once, on the thread that ends the context; code that owns Asio objects must
// post from the callback to its own executor (see context_asio.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace t31 {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

// A releasable on-cancel registration. Destroying it releases it.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { release(); }

  // Ensures the callback never runs from now on. Returns true when it had not run (or started);
  // false when it already ran, is running, or there was nothing to release.
  bool release();
  // Keeps the callback registered for the life of the context, without a handle.
  void detach() { ctx_.reset(); id_ = 0; }

 private:
  friend class Context;
  Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never ends.
  static Ctx Background();

  // Why the context ended, or nullopt while it is live.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs `fn` once when the context ends; at once, on this thread, when it has already ended.
  [[nodiscard]] Registration onCancel(std::function<void()> fn);

  // Ends the context and all its descendants with `why` (ErrCanceled by default).
  void cancel(const Error& why);
  void cancel() { cancel(ErrCanceled()); }

  ~Context();

  // Use WithCancel, or WithTimeout / WithDeadline of context_asio.hpp.
  struct Private {};
  Context(Private, Ctx parent, std::optional<Clock::time_point> deadline);

 private:
  friend class Registration;
  friend std::pair<Ctx, CancelFunc> DeadlineContext(const Ctx&, Clock::time_point);
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx&);
  void attach(bool ownDeadline);
  bool releaseCallback(uint64_t id);

  Ctx parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  uint64_t nextID_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> callbacks_;
  Registration parentReg_;  // guarded by mu_
};

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// A child that carries `deadline` (or the parent's, when nearer) and ends at once when it has
// passed, but arms nothing: the building block of WithDeadline in context_asio.hpp, which fires
// it from a timer.
std::pair<Ctx, CancelFunc> DeadlineContext(const Ctx& parent, Clock::time_point deadline);

}  // namespace t31
