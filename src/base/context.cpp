#include "base/context.hpp"

namespace t31 {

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
  // A deadline that has passed ends the context at once; a later one is fired by a timer that
  // WithDeadline (context_asio.cpp) arms on the caller's executor.
  if (ownDeadline && deadline_ && *deadline_ <= Clock::now()) cancel(ErrDeadlineExceeded());
}

std::pair<Ctx, CancelFunc> DeadlineContext(const Ctx& parent, Clock::time_point deadline) {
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

}  // namespace t31
