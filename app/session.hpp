#pragma once
// What a console run holds and hands to the mode it dispatches to.
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/input.hpp"
#include "app/options.hpp"
#include "app/teardown.hpp"
#include "base/context.hpp"
#include "client/client.hpp"

namespace t31 {

// One io_context, run by one network thread, carries every network operation of the run; the
// main thread drives the steps and waits for each operation it starts.
class NetworkThread {
 public:
  NetworkThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~NetworkThread() { stop(); }
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs `op` on the network thread and waits for its result.
  template <class T>
  T await(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Session {
  Options opts;
  Ctx ctx;             // the run's context
  CancelFunc cancel;   // ends it
  NetworkThread net;
  std::unique_ptr<Client> client;
  InputReader* input = nullptr;  // made right before the credentials are read
};

}  // namespace t31
