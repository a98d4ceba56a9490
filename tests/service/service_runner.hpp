#pragma once
// Test helpers: the local service on a thread of its own (its own io_context) in a fresh state
// folder, and a way to run one client coroutine to completion on the test's io_context.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "service/service.hpp"
#include "tests/support/env.hpp"

namespace t31::testing {

class ServiceRunner {
 public:
  explicit ServiceRunner(std::string hostName = "localhost") {
    dir_ = std::filesystem::temp_directory_path() /
           ("t31-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    service::Options opt;
    opt.stateDir = dir_;
    opt.port = 0;
    opt.hostName = std::move(hostName);
    auto s = service::Service::Start(io_.get_executor(), opt);
    if (!s) {
      error_ = s.error().text();
      return;
    }
    svc_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServiceRunner() {
    if (svc_) {
      boost::asio::post(io_, [this] {
        svc_->Stop();
        io_.stop();
      });
      thread_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  bool ok() const { return svc_ != nullptr; }
  const std::string& error() const { return error_; }
  service::Service& svc() { return *svc_; }
  std::uint16_t port() const { return svc_->Endpoint().port(); }
  std::string url() const { return svc_->URL(); }
  // Replaces the test switches (control.json); "{}" for normal behaviour.
  void setSwitches(const std::string& json) { std::ofstream(svc_->ControlPath(), std::ios::trunc) << json; }
  // Makes the service's CA the one OpenSSL trusts by default in this process.
  void trustCA() const { setEnv("SSL_CERT_FILE", svc_->CACertPath().string()); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::unique_ptr<service::Service> svc_;
  std::thread thread_;
  std::string error_;
};

// Runs `aw` on `io` until it completes and returns its value (other work on `io`, such as the
// HTTPS pool's sweeper, stays pending).
template <class T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, boost::asio::detached);
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// Runs `io` until `done` holds or `limit` passes; false on the time-out.
inline bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    if (io.run_for(std::chrono::milliseconds(2)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace t31::testing
