#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <thread>


namespace t31 {
namespace {

// One thread ends every context whose deadline passes. Contexts are held weakly: a context that
// is gone before its deadline simply drops out.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: its thread runs to exit
    return *t;
  }

  void add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    queue_.emplace(when, std::move(ctx));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      std::weak_ptr<Context> w = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto c = w.lock()) c->cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool started_ = false;
};

}  // namespace

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool Registration::release() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  auto c = ctx_.lock();
  ctx_.reset();
  return c && c->releaseCallback(id);
}

Context::Context(Private, Ctx parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

Ctx Context::Background() {
  static const Ctx bg = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return bg;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Registration Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

bool Context::releaseCallback(uint64_t id) {
  std::lock_guard lk(mu_);
  return callbacks_.erase(id) > 0;
}

void Context::cancel(const Error& why) {
  std::unordered_map<uint64_t, std::function<void()>> run;
  Registration toParent;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
    run.swap(callbacks_);
    toParent = std::move(parentReg_);
  }
  // Children and other listeners run outside the lock; they may cancel further contexts.
  for (auto& [id, fn] : run) fn();
  toParent.release();
}

void Context::attach(bool ownDeadline) {
  if (!parent_) return;
  std::weak_ptr<Context> self = weak_from_this();
  Ctx parent = parent_;
  // The parent may end on another thread while this registers, and then cancel() runs here or
  // there before the registration is stored: it is stored only while this context is live, and
  // released otherwise.
  Registration reg = parent->onCancel([self, parent] {
    if (auto c = self.lock()) c->cancel(*parent->err());
  });
  {
    std::lock_guard lk(mu_);
    if (!err_) parentReg_ = std::move(reg);
  }
  if (ownDeadline && deadline_) {
    if (*deadline_ <= Clock::now()) {
      cancel(ErrDeadlineExceeded());
    } else {
      DeadlineTimer::instance().add(*deadline_, self);
    }
  }
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  auto d = parent->deadline();
  if (d && *d < deadline) deadline = *d;
  auto c = std::make_shared<Context>(Context::Private{}, parent, deadline);
  c->attach(true);
  std::weak_ptr<Context> w = c;
  return {c, [w] {
            if (auto x = w.lock()) x->cancel();
          }};
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  // The inherited deadline is the parent's: the parent's own timer ends both.
  auto c = std::make_shared<Context>(Context::Private{}, parent, parent->deadline());
  c->attach(false);
  std::weak_ptr<Context> w = c;
  return {c, [w] {
            if (auto x = w.lock()) x->cancel();
          }};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace t31
