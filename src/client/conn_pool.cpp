/*
 * Connections wait in one deque per key, newest at the back, under a single mutex. Put appends and
 * Take pops from the back, while a sweep coroutine sleeps until the earliest one falls due. Put
 * starts that coroutine when none runs, and it ends once nothing is kept. Connections to be closed
 * are moved out under the lock and closed after it is released.
 */
#include "client/conn_pool.hpp"

#include <iterator>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace t31 {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A kept connection is usable while the peer has neither closed it nor sent anything.
bool stillOpen(PooledConn& c) {
  auto& sock = beast::get_lowest_layer(c.stream).socket();
  if (!sock.is_open() || c.buffer.size() != 0) return false;
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  char b;
  // Only would_block passes: a waiting byte gives no error and a closed peer gives eof. The peek
  // is below TLS, so an unread close_notify record also fails it.
  sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  sock.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

}  // namespace

void CloseConn(PooledConn& c) {
  error_code ec;
  beast::get_lowest_layer(c.stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(c.stream).socket().close(ec);
}

std::shared_ptr<ConnPool> ConnPool::New(asio::any_io_executor ex, std::size_t maxPerHost, Clock::duration idleTimeout) {
  // The constructor is private, so make_shared cannot reach it. Put needs a shared_ptr owner for
  // shared_from_this.
  return std::shared_ptr<ConnPool>(new ConnPool(std::move(ex), maxPerHost, idleTimeout));
}

ConnPool::ConnPool(asio::any_io_executor ex, std::size_t maxPerHost, Clock::duration idleTimeout)
    : ex_(std::move(ex)), maxPerHost_(maxPerHost), sweeper_(ex_), idleTimeout_(idleTimeout) {}

ConnPool::~ConnPool() = default;

std::unique_ptr<PooledConn> ConnPool::Take(const std::string& key) {
  std::vector<std::unique_ptr<PooledConn>> stale;
  std::unique_ptr<PooledConn> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    // With A, B, C kept and C dead, C goes to stale, B is returned and A stays unchecked.
    while (it != idle_.end() && !it->second.empty() && !found) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (stillOpen(*c)) {
        found = std::move(c);
      } else {
        stale.push_back(std::move(c));
      }
    }
    if (it != idle_.end() && it->second.empty()) idle_.erase(it);
  }
  for (auto& c : stale) CloseConn(*c);
  return found;
}

void ConnPool::Put(const std::string& key, std::unique_ptr<PooledConn> c) {
  bool startSweeper = false;
  {
    std::lock_guard lock(mu_);
    auto& q = idle_[key];
    if (!closed_ && q.size() < maxPerHost_) {
      c->idleSince = Clock::now();
      q.push_back(std::move(c));
      // Set under the same lock as the insert, so two concurrent Puts cannot both start a sweeper.
      startSweeper = !sweeping_;
      sweeping_ = true;
    } else if (q.empty()) {
      // The lookup above creates the entry even when the connection is refused, as with a closed
      // pool or a maxPerHost_ of 0.
      idle_.erase(key);
    }
  }
  // Still non-null only when it was not moved into the deque.
  if (c) CloseConn(*c);
  // Spawned outside the lock: the sweeper may start running at once and takes the lock.
  if (startSweeper) asio::co_spawn(ex_, sweep(shared_from_this()), asio::detached);
}

// Holding self by value keeps the pool alive while the coroutine sleeps.
asio::awaitable<void> ConnPool::sweep(std::shared_ptr<ConnPool> self) {
  for (;;) {
    std::vector<std::unique_ptr<PooledConn>> expired;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) {
        self->sweeping_ = false;
        co_return;
      }
      auto now = Clock::now();
      for (auto it = self->idle_.begin(); it != self->idle_.end();) {
        auto& q = it->second;
        for (auto c = q.begin(); c != q.end();) {
          // Worked out anew on each pass: if 90 s becomes 120 s, the wake-up at 90 s closes
          // nothing and sleeps 30 s more.
          const auto due = (*c)->idleSince + self->idleTimeout_;
          if (due <= now) {
            expired.push_back(std::move(*c));
            c = q.erase(c);
          } else {
            if (!next || due < *next) next = due;
            ++c;
          }
        }
        it = q.empty() ? self->idle_.erase(it) : std::next(it);
      }
      if (!next) {
        // Cleared in the same locked section that found nothing left, so a later Put starts a new
        // sweeper.
        self->sweeping_ = false;
      } else {
        self->sweeper_.expires_at(*next);
      }
    }
    for (auto& c : expired) CloseConn(*c);
    if (!next) co_return;
    // as_tuple turns a cancelled wait into a result instead of an exception, and the loop then
    // checks closed_ again.
    co_await self->sweeper_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t ConnPool::Idle(std::string_view key) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [k, q] : idle_) {
    if (key.empty() || k == key) n += q.size();
  }
  return n;
}

void ConnPool::CloseIdle() {
  std::vector<std::unique_ptr<PooledConn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, q] : idle_) {
      for (auto& c : q) conns.push_back(std::move(c));
    }
    idle_.clear();
  }
  for (auto& c : conns) CloseConn(*c);
}

void ConnPool::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before CloseIdle, so that a Put running in between cannot leave a connection behind.
    closed_ = true;
  }
  CloseIdle();
  sweeper_.cancel();
}

void ConnPool::SetIdleTimeout(Clock::duration d) {
  std::lock_guard lock(mu_);
  idleTimeout_ = d;
}

}  // namespace t31
