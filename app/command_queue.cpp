/*
 * Passes one line at a time from a reader thread to a loop through a single slot under one mutex.
 * Put fills the slot and blocks until Wait empties it. Both sides sleep on the same condition
 * variable, so changes of state notify all waiters.
 */
#include "app/command_queue.hpp"

namespace t31 {

std::shared_ptr<CommandQueue> CommandQueue::Make(Ctx ctx) {
  std::shared_ptr<CommandQueue> q(new CommandQueue(std::move(ctx)));
  // A shared pointer in the callback could keep the queue alive through the context it holds
  // itself.
  std::weak_ptr<CommandQueue> w = q;
  q->reg_ = q->ctx_->onCancel([w] {
    if (auto self = w.lock()) {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  return q;
}

bool CommandQueue::Put(std::string line) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !slot_ || closed_ || ctx_->done(); });
  if (closed_) return false;
  if (ctx_->done()) {
    closed_ = true;
    cv_.notify_all();
    return false;
  }
  slot_ = std::move(line);
  cv_.notify_all();
  cv_.wait(lk, [&] { return !slot_ || ctx_->done(); });
  if (slot_) {  // not taken before the context ended
    slot_.reset();
    closed_ = true;
    cv_.notify_all();
    return false;
  }
  return true;
}

void CommandQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

CommandQueue::Event CommandQueue::Wait(std::chrono::steady_clock::time_point tickAt, std::string& line) {
  std::unique_lock lk(mu_);
  for (;;) {
    // The slot is looked at before closed_, so a line already put is still delivered after Close.
    if (slot_) {
      line = std::move(*slot_);
      slot_.reset();
      cv_.notify_all();
      return Event::Command;
    }
    if (closed_) return Event::Closed;
    if (ctx_->done()) return Event::Ended;
    if (std::chrono::steady_clock::now() >= tickAt) return Event::Tick;
    cv_.wait_until(lk, tickAt);
  }
}

}  // namespace t31
