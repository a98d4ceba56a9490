// API call rate and latency of Client::Account against the local service on loopback: calls over
// one reused connection, then calls that each open a new connection (TCP + TLS handshake).
// Usage: bench_api [reused_calls] [new_conn_calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "client/client.hpp"
#include "tests/client/client_probe.hpp"
#include "service/service.hpp"

namespace asio = boost::asio;
using namespace t31;
using Clock = std::chrono::steady_clock;

// Runs one coroutine to its end on the calling thread. The result travels through out, and the
// lambda may refer to this frame because the function does not return before out is set.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  // An io_context that ran out of work counts as stopped, and run_one would return at once without
  // this reset.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// Sorts its own copy, so the caller's samples keep their order. v must not be empty, since size()
// - 1 would wrap around; main ensures this by asking for at least 10 calls of each kind.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index: 500 samples at p = 0.99 give 0.99 × 499 + 0.5 = 494.51, so index
  // 494.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int main(int argc, char** argv) {
  const int reused = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int fresh = argc > 2 ? std::atoi(argv[2]) : 500;
  if (reused < 10 || fresh < 10) {
    std::fprintf(stderr, "usage: bench_api [reused_calls>=10] [new_conn_calls>=10]\n");
    return 2;
  }
  // The service logs every op; keep the bench output readable.
  std::fflush(stderr);
  if (!std::getenv("BENCH_API_VERBOSE")) std::freopen("/dev/null", "w", stderr);

  auto dir = std::filesystem::temp_directory_path() / ("t31-bench-api-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  asio::io_context svcIO;
  service::Options opt{dir, "127.0.0.1", 0, "localhost"};
  auto svc = service::Service::Start(svcIO.get_executor(), opt);
  if (!svc) {
    std::printf("service: %s\n", svc.error().text().c_str());
    return 1;
  }
  std::thread svcThread([&] { svcIO.run(); });
  ::setenv("SSL_CERT_FILE", (*svc)->CACertPath().c_str(), 1);

  int status = 0;
  {
    asio::io_context io;
    auto client = Client::New(io.get_executor(), "https://127.0.0.1:" + std::to_string((*svc)->Endpoint().port()),
                              (*svc)->PublicKey());
    if (!client) {
      std::printf("client: %s\n", client.error().text().c_str());
      return 1;
    }
    Client& c = **client;
    auto bg = Context::Background();
    if (auto st = runOn(io, c.Login(bg, "alice", "alice-password")); !st) {
      std::printf("login: %s\n", st.error().text().c_str());
      return 1;
    }
    for (int i = 0; i < 50; i++) (void)runOn(io, c.Account(bg));  // warm-up

    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(reused));
    int failures = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < reused; i++) {
      auto s = Clock::now();
      failures += !runOn(io, c.Account(bg));
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    double reusedSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> newLat;
    t0 = Clock::now();
    for (int i = 0; i < fresh; i++) {
      ClientProbe::HTTP(c).CloseIdleConnections();
      auto s = Clock::now();
      failures += !runOn(io, c.Account(bg));
      newLat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    double freshSecs = std::chrono::duration<double>(Clock::now() - t0).count();

    double callsPerS = reused / reusedSecs, newPerS = fresh / freshSecs;
    std::printf("one connection reused: %d calls in %.3f s, %.0f calls/s, p50 %.3f ms, p99 %.3f ms\n", reused,
                reusedSecs, callsPerS, percentile(lat, 0.5), percentile(lat, 0.99));
    std::printf("new connection per call: %d calls in %.3f s, %.0f calls/s, p50 %.3f ms, p99 %.3f ms\n", fresh,
                freshSecs, newPerS, percentile(newLat, 0.5), percentile(newLat, 0.99));
    std::printf("reuse speed-up: %.2fx; failed calls: %d\n", callsPerS / newPerS, failures);
    std::printf("calls_per_s=%.0f p50_ms=%.3f p99_ms=%.3f new_conn_calls_per_s=%.0f\n", callsPerS,
                percentile(lat, 0.5), percentile(lat, 0.99), newPerS);
    status = failures == 0 ? 0 : 1;
  }
  asio::post(svcIO, [&] {
    (*svc)->Stop();
    svcIO.stop();
  });
  svcThread.join();
  std::filesystem::remove_all(dir);
  return status;
}
