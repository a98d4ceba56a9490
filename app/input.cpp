#include "app/input.hpp"

#include <cstring>
#include <iostream>
#include <memory>
#include <tuple>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cleanse.hpp"
#include "platform/console.hpp"

namespace t31 {

InputReader& InputReader::Stdin() {
  static InputReader* r = new InputReader();  // never destroyed: the reader thread may use it up to the exit
  return *r;
}

Result<std::string> InputReader::ReadLine(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  std::string line;
  line.reserve(sizeof buf_);
  for (;;) {
    if (start_ < end_) {
      char* b = buf_ + start_;
      size_t n = end_ - start_;
      auto* nl = static_cast<char*>(std::memchr(b, '\n', n));
      size_t take = nl ? size_t(nl - b) + 1 : n;
      line.append(b, take);
      Cleanse(b, take);
      start_ += take;
      if (nl) return line;
    }
    start_ = end_ = 0;
    auto n = readStandardInput(buf_, sizeof buf_, ctx);
    if (!n || *n == 0) {
      Cleanse(line);
      if (!n) return fail(n.error());
      return fail(ErrEOF());
    }
    end_ = *n;
  }
}

void StdinThread::Request(Kind kind, Ctx ctx, Done done) {
  // The result reaches the loop through an executor that counts as work, so the loop does not
  // run out of work while a read is under way.
  auto tracked = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked);
  Done post = [tracked, done = std::move(done)](Result<std::string> r) mutable {
    boost::asio::post(tracked, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  };
  std::lock_guard lk(mu_);
  if (stopping_) return;
  queue_.push_back(Req{kind, std::move(ctx), std::move(post)});
  if (running_) return;
  // The last thread has left its loop (it does so under the lock), so joining it is quick.
  if (thread_.joinable()) thread_.join();
  if (!stopCtx_) std::tie(stopCtx_, stopCancel_) = WithCancel(Context::Background());
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

namespace {

template <class Token>
auto asyncRead(StdinThread& in, StdinThread::Kind kind, Ctx ctx, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<std::string>)>(
      [&in, kind, ctx = std::move(ctx)](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        in.Request(kind, ctx, [h](Result<std::string> r) { (*h)(std::move(r)); });
      },
      token);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> StdinThread::Read(Kind kind, Ctx ctx) {
  return asyncRead(*this, kind, std::move(ctx), boost::asio::use_awaitable);
}

void StdinThread::stop() {
  CancelFunc cancel;
  std::deque<Req> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cancel = stopCancel_;
  }
  if (cancel) cancel();
  if (thread_.joinable()) thread_.join();
  dropped_ = nullptr;  // a waiting coroutine's handler is released here, not on the reader thread
}

void StdinThread::loop() {
  for (;;) {
    Req req{};
    {
      std::lock_guard lk(mu_);
      if (stopping_ || queue_.empty()) {
        running_ = false;
        return;
      }
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    // The read ends with the requester's context and with stop().
    auto [ctx, cancel] = WithCancel(req.ctx ? req.ctx : stopCtx_);
    Registration onStop = stopCtx_->onCancel(cancel);
    Result<std::string> r = req.kind == Kind::Password ? readConsolePassword(ctx) : InputReader::Stdin().ReadLine(ctx);
    onStop.release();
    cancel();
    {
      std::lock_guard lk(mu_);
      if (stopping_) {  // the loop no longer waits for it
        if (r) Cleanse(*r);
        dropped_ = std::move(req.done);
        running_ = false;
        return;
      }
    }
    req.done(std::move(r));
  }
}

Error promptEnded(Error e) {
  if ((e.is(ErrCanceled()) || e.is(ErrDeadlineExceeded())) && stdinIsConsole()) std::cerr << "\n" << std::flush;
  return e;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace t31
