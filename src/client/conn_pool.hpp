#pragma once
// The idle connections of the HTTPS client (https_client.hpp), kept for the next request to the
// same host:port: at most `maxPerHost` per host:port, each closed once it has been idle for the
// idle time-out. The newest is handed out first, and only while it is still as the previous reply
// left it: the peer has neither closed it nor sent anything, and nothing was read past that
// reply; one that fails this is closed instead. Once the pool is closed, a connection put back is
// closed at once. Safe to use from several threads; the expiry runs on the executor given to New.
// Including this pulls in asio::ssl and Beast.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context.hpp"
#include "client/tls_stream.hpp"

namespace t31 {

// One HTTP/1.1 connection to the service.
struct PooledConn {
  explicit PooledConn(TlsStream s) : stream(std::move(s)) {}
  TlsStream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the previous reply stay here
  Clock::time_point idleSince;
};

// Closes the connection's socket at once (no close_notify).
void CloseConn(PooledConn& c);

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  static std::shared_ptr<ConnPool> New(boost::asio::any_io_executor ex, std::size_t maxPerHost,
                                       Clock::duration idleTimeout);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle connection kept under `key` that is still usable; null when there is none.
  std::unique_ptr<PooledConn> Take(const std::string& key);
  // Keeps `c` under `key` for the next Take, or closes it when `maxPerHost` are kept already or
  // the pool is closed.
  void Put(const std::string& key, std::unique_ptr<PooledConn> c);

  // Idle connections under `key` (all keys when empty).
  std::size_t Idle(std::string_view key = {}) const;
  // Closes every idle connection; the pool goes on keeping the ones put back later.
  void CloseIdle();
  // Closes every idle connection and keeps none from now on.
  void Close();
  // How long a connection may stay idle, for those put back from now on and the next expiry.
  void SetIdleTimeout(Clock::duration d);

 private:
  ConnPool(boost::asio::any_io_executor ex, std::size_t maxPerHost, Clock::duration idleTimeout);
  // Closes connections that have been idle for idleTimeout_; runs while any are kept.
  static boost::asio::awaitable<void> sweep(std::shared_ptr<ConnPool> self);

  boost::asio::any_io_executor ex_;
  const std::size_t maxPerHost_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::deque<std::unique_ptr<PooledConn>>> idle_;
  boost::asio::steady_timer sweeper_;
  Clock::duration idleTimeout_;
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace t31
