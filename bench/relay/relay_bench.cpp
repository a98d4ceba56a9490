// Relay figures, measured in one run against the in-process local service (on a thread of its
// own, as a separate service process would be):
//   - bulk TCP through one relay, client -> service -> loopback discard target, and the reverse
//     from the loopback source target, in MB/s (10^6 bytes), beside a plain TLS socket copy over
//     loopback with the same chunk size, both ends likewise on two threads;
//   - relays opened per second (handshake + open/ready) with 64 concurrent openers;
//   - CPU milliseconds per relay opening, one opening after the other, client and service, with
//     full TLS handshakes (the kept sessions dropped before each) and with resumed ones;
//   - memory per open idle relay (client and service side together, from the growth of the RSS).
// Pinned (every machine here has 2 cores): the client (this main thread) on core 0, the service
// and the TLS copy's server on core 1; beside each rate, the client side's CPU seconds per GB
// (its thread's CPU clock) and the other side's.
// The plain copy and the relay take turns for three rounds; the figures are the medians.
// The last line holds every figure as key=value.
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/client.hpp"
#include "client/relay.hpp"
#include "tests/client/client_probe.hpp"
#include "tests/service/service_runner.hpp"

namespace t31 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::RunOn;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBytes = 256u << 20;
constexpr std::size_t kChunk = MaxStreamChunk;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::size_t bytes, Clock::duration d) { return static_cast<double>(bytes) / 1e6 / seconds(d); }

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

double cpuSeconds(clockid_t which = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(which, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Puts the calling thread (tid 0) or thread `tid` on one core.
void pinTo(pid_t tid, int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  (void)sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of the process but the calling one onto `core`.
void pinOthers(int core) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid > 0 && tid != self) pinTo(tid, core);
  }
  ::closedir(d);
}

// CPU seconds of the client (this thread) and of everything else while `f` runs, per GB.
struct Cpu {
  double client = 0, others = 0;
};
template <class F>
Cpu cpuPerGB(std::size_t bytes, F&& f) {
  double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), p0 = cpuSeconds();
  f();
  double t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0, p = cpuSeconds() - p0;
  double gb = double(bytes) / 1e9;
  return {t / gb, (p - t) / gb};
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

// Upload: everything through the relay to the discard target; done when the service has passed
// the end record on and the target's own end came back.
double relayUp(asio::io_context& io, Client& c) {
  auto ch = RunOn(io, c.Relay(Context::Background(), "tcp", "1.1.1.1:9"));
  if (!ch) die(ch.error().text());
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  auto start = Clock::now();
  auto ok = RunOn(io, [&]() -> asio::awaitable<bool> {
    Stream s(*ch);
    for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
      if (!co_await s.Write(buf)) co_return false;
    }
    if (!co_await s.CloseWrite()) co_return false;
    std::uint8_t b[16];
    auto r = co_await s.Read(b);
    co_return !r && r.error().is(ErrEndOfStream());
  }());
  auto took = Clock::now() - start;
  if (!ok) die("relay upload failed");
  (void)ch->Close();
  return mbps(kBytes, took);
}

double relayDown(asio::io_context& io, Client& c) {
  auto ch = RunOn(io, c.Relay(Context::Background(), "tcp", "1.1.1.1:19"));
  if (!ch) die(ch.error().text());
  std::vector<std::uint8_t> buf(kChunk);
  auto start = Clock::now();
  auto ok = RunOn(io, [&]() -> asio::awaitable<bool> {
    Stream s(*ch);
    std::size_t got = 0;
    while (got < kBytes) {
      auto n = co_await s.Read(buf);
      if (!n) co_return false;
      got += *n;
    }
    co_return true;
  }());
  auto took = Clock::now() - start;
  if (!ok) die("relay download failed");
  (void)ch->Close();
  return mbps(kBytes, took);
}

// The plain TLS copy: a TLS server on its own thread that reads everything (up) or writes kBytes
// (down); the client copies with the same chunk size, in blocking reads and writes. The download
// is copied a second time through an event loop (asynchronous reads on an io_context, as the
// relay's are): the same TLS stream with the loop's wake-ups, without the relay's layers.
struct Copy {
  double up = 0, down = 0, downLoop = 0;
  Cpu cpuUp, cpuDown, cpuDownLoop;
};

Copy plainTLS(const std::string& stateDir) {
  asio::io_context sio;
  asio::ssl::context sctx(asio::ssl::context::tls_server);
  sctx.use_certificate_chain_file(stateDir + "/server.pem");
  sctx.use_private_key_file(stateDir + "/server.key", asio::ssl::context::pem);
  tcp::acceptor acc(sio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 3; ++round) {
          auto [ec, sock] = co_await acc.async_accept(kTuple);
          if (ec) co_return;
          sock.set_option(tcp::no_delay(true));
          asio::ssl::stream<tcp::socket> s(std::move(sock), sctx);
          co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
          std::vector<char> buf(kChunk, 'y');
          if (round == 0) {
            for (;;) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
              if (rec) break;
            }
          } else {
            for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
              auto [wec, n] = co_await asio::async_write(s, asio::buffer(buf), kTuple);
              if (wec) break;
            }
          }
        }
      },
      asio::detached);
  std::thread server([&] {
    pinTo(0, 1);
    sio.run();
  });

  asio::io_context io;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  cctx.load_verify_file(stateDir + "/ca.pem");
  cctx.set_verify_mode(asio::ssl::verify_peer);
  Copy out;
  for (int round = 0; round < 3; ++round) {
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock.set_option(tcp::no_delay(true));
    asio::ssl::stream<tcp::socket> s(std::move(sock), cctx);
    s.handshake(asio::ssl::stream_base::client);
    std::vector<char> buf(kChunk, 'z');
    auto start = Clock::now();
    if (round == 0) {
      out.cpuUp = cpuPerGB(kBytes, [&] {
        for (std::size_t sent = 0; sent < kBytes; sent += kChunk) asio::write(s, asio::buffer(buf));
        boost::system::error_code ec;
        s.shutdown(ec);  // close_notify; the server reads to the end
        s.next_layer().shutdown(tcp::socket::shutdown_send, ec);
        char b;
        s.next_layer().read_some(asio::buffer(&b, 1), ec);  // the server's close
      });
      out.up = mbps(kBytes, Clock::now() - start);
    } else if (round == 1) {
      out.cpuDown = cpuPerGB(kBytes, [&] {
        std::size_t got = 0;
        boost::system::error_code ec;
        while (got < kBytes && !ec) got += s.read_some(asio::buffer(buf), ec);
      });
      out.down = mbps(kBytes, Clock::now() - start);
    } else {
      out.cpuDownLoop = cpuPerGB(kBytes, [&] {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              std::size_t got = 0;
              while (got < kBytes) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
                if (ec) break;
                got += n;
              }
            },
            asio::detached);
        io.restart();
        io.run();
      });
      out.downLoop = mbps(kBytes, Clock::now() - start);
    }
  }
  sio.stop();
  server.join();
  return out;
}

double opensPerSecond(asio::io_context& io, Client& c) {
  constexpr int kOpeners = 64;
  constexpr auto kFor = std::chrono::seconds(3);
  int opened = 0, failed = 0, running = kOpeners;
  auto until = Clock::now() + kFor;
  for (int i = 0; i < kOpeners; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (Clock::now() < until) {
            auto ch = co_await c.Relay(Context::Background(), "tcp", "1.1.1.1:7");
            if (!ch) {
              ++failed;
              continue;
            }
            ++opened;
            (void)ch->Close();
          }
          --running;
        },
        asio::detached);
  }
  auto start = Clock::now();
  io.restart();
  while (running > 0) io.run_one();
  auto took = Clock::now() - start;
  if (failed > 0) std::fprintf(stderr, "bench_relay: %d relay openings failed\n", failed);
  return opened / seconds(took);
}

// CPU per relay opening (TCP, TLS, upgrade, Noise IK, open/ready, close), one after the other:
// the client's (this thread) and the service's (every other thread), in ms. `full`: the kept TLS
// sessions are dropped before each opening, so that every one makes a full handshake.
struct OpenCost {
  double client = 0, service = 0;
  double resumed = 0;  // the share of the openings whose TLS handshake the service resumed
};
OpenCost cpuPerOpening(asio::io_context& io, Client& c, service::HttpsServer& server, int n, bool full) {
  auto once = [&] {
    if (full) ClientProbe::Dial(c).ForgetSessions();
    auto ch = RunOn(io, c.Relay(Context::Background(), "tcp", "1.1.1.1:7"));
    if (!ch) die(ch.error().text());
    (void)ch->Close();
  };
  for (int i = 0; i < 8; ++i) once();
  auto h0 = server.Handshakes();
  double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), p0 = cpuSeconds();
  for (int i = 0; i < n; ++i) once();
  double t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0, p = cpuSeconds() - p0;
  auto h = server.Handshakes();
  return {t * 1e3 / n, (p - t) * 1e3 / n, double(h.resumed - h0.resumed) / n};
}

// Full and resumed openings take turns for three rounds; the medians.
struct OpenCosts {
  OpenCost full, resumed;
};
OpenCosts openingCosts(asio::io_context& io, Client& c, service::HttpsServer& server, int n) {
  constexpr int kRounds = 3;
  std::array<OpenCost, kRounds> f{}, r{};
  for (int i = 0; i < kRounds; ++i) {
    f[i] = cpuPerOpening(io, c, server, n, true);
    r[i] = cpuPerOpening(io, c, server, n, false);
  }
  auto median = [](const std::array<OpenCost, kRounds>& v, double OpenCost::*m) {
    std::array<double, kRounds> x{};
    for (int i = 0; i < kRounds; ++i) x[i] = v[i].*m;
    std::sort(x.begin(), x.end());
    return x[kRounds / 2];
  };
  auto pick = [&](const std::array<OpenCost, kRounds>& v) {
    return OpenCost{median(v, &OpenCost::client), median(v, &OpenCost::service), median(v, &OpenCost::resumed)};
  };
  return {pick(f), pick(r)};
}

void printOpeningCosts(const OpenCosts& o, int n) {
  std::printf("relay opening, full TLS handshake:    client %.3f ms CPU, service %.3f ms (%d in a row, median of 3)\n",
              o.full.client, o.full.service, n);
  std::printf("relay opening, resumed TLS session:   client %.3f ms CPU, service %.3f ms (%.0f%% resumed)\n",
              o.resumed.client, o.resumed.service, o.resumed.resumed * 100);
}

double kibPerIdleRelay(asio::io_context& io, Client& c) {
  constexpr int kRelays = 400;
  std::vector<Channel> open;
  open.reserve(kRelays);
  // Warm up allocators and the service with a few relays first.
  for (int i = 0; i < 16; ++i) {
    auto ch = RunOn(io, c.Relay(Context::Background(), "tcp", "1.1.1.1:7"));
    if (ch) (void)ch->Close();
  }
  long before = rssKiB();
  for (int i = 0; i < kRelays; ++i) {
    auto ch = RunOn(io, c.Relay(Context::Background(), "tcp", "1.1.1.1:7"));
    if (!ch) die(ch.error().text());
    open.push_back(std::move(*ch));
  }
  long after = rssKiB();
  for (auto& ch : open) (void)ch.Close();
  return static_cast<double>(after - before) / kRelays;
}

}  // namespace
}  // namespace t31

int main(int argc, char** argv) {
  using namespace t31;
  // "bench_relay up" or "bench_relay down" runs that bulk transfer alone (for a profiler).
  std::string only = argc > 1 ? argv[1] : "";
  testing::ServiceRunner svc;
  if (!svc.ok()) die(svc.error());
  const bool pinned = std::thread::hardware_concurrency() >= 2 && !std::getenv("T31_BENCH_UNPINNED");
  if (pinned) {
    pinOthers(1);  // the service's thread
    pinTo(0, 0);   // the client: this thread
  }
  svc.trustCA();
  boost::asio::io_context io;
  auto c = Client::New(io.get_executor(), svc.url(), svc.svc().PublicKey());
  if (!c) die(c.error().text());
  Client& client = **c;
  if (auto st = RunOn(io, client.Login(Context::Background(), "alice", "alice-password")); !st) die(st.error().text());
  auto exits = RunOn(io, client.Proxies(Context::Background()));
  if (!exits || exits->empty()) die("no exit");
  client.ChooseExit(exits->front().ID);

  if (only == "none") return 0;
  if (only == "tls") {
    auto cpu0 = cpuSeconds();
    auto t = plainTLS(svc.dir().string());
    std::printf("plain TLS copy: up %.1f MB/s, down %.1f MB/s (through a loop %.1f MB/s), %.3f ms CPU per MB\n", t.up,
                t.down, t.downLoop, (cpuSeconds() - cpu0) * 1e3 / (3 * double(kBytes) / 1e6));
    return 0;
  }
  if (only == "opens") {
    // "bench_relay opens [N]": only the CPU per opening (N openings per round, 300 by default).
    const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    auto o = openingCosts(io, client, svc.svc().server(), n);
    printOpeningCosts(o, n);
    std::printf("open_cpu_ms_client=%.3f open_cpu_ms_service=%.3f open_full_cpu_ms_client=%.3f open_full_cpu_ms_service=%.3f"
                " open_resumed_share=%.2f pinned=%d\n",
                o.resumed.client, o.resumed.service, o.full.client, o.full.service, o.resumed.resumed, pinned ? 1 : 0);
    return 0;
  }
  if (only == "up" || only == "down") {
    auto cpu0 = cpuSeconds();
    double r = only == "up" ? relayUp(io, client) : relayDown(io, client);
    // CPU time of the whole process (client, service and target) per MB: a figure that a busy
    // machine disturbs less than the rate.
    std::printf("one relay %s: %.1f MB/s, %.3f ms CPU per MB\n", only.c_str(), r,
                (cpuSeconds() - cpu0) * 1e3 / (double(kBytes) / 1e6));
    return 0;
  }
  // The plain copy and the relay take turns, three rounds: the cores of these machines change
  // speed over seconds, so each ratio compares figures taken next to each other, and the medians
  // are reported.
  constexpr int kRounds = 3;
  struct Relay {
    double up = 0, down = 0;
    Cpu cpuUp, cpuDown;
  };
  std::array<Copy, kRounds> tlsRuns;
  std::array<Relay, kRounds> relayRuns;
  for (int i = 0; i < kRounds; ++i) {
    tlsRuns[i] = plainTLS(svc.dir().string());
    Relay& r = relayRuns[i];
    r.cpuUp = cpuPerGB(kBytes, [&] { r.up = relayUp(io, client); });
    r.cpuDown = cpuPerGB(kBytes, [&] { r.down = relayDown(io, client); });
  }
  auto median = [](auto&& f) {
    std::array<double, kRounds> v{};
    for (int i = 0; i < kRounds; ++i) v[i] = f(i);
    std::sort(v.begin(), v.end());
    return v[kRounds / 2];
  };
  auto medianCpu = [&](auto&& f) {
    return Cpu{median([&](int i) { return f(i).client; }), median([&](int i) { return f(i).others; })};
  };
  auto ratioUp = [&](int i) { return relayRuns[i].cpuUp.client / tlsRuns[i].cpuUp.client; };
  auto ratioDown = [&](int i) { return relayRuns[i].cpuDown.client / tlsRuns[i].cpuDown.client; };
  auto ratioLoop = [&](int i) { return relayRuns[i].cpuDown.client / tlsRuns[i].cpuDownLoop.client; };
  Copy tls;
  tls.up = median([&](int i) { return tlsRuns[i].up; });
  tls.down = median([&](int i) { return tlsRuns[i].down; });
  tls.downLoop = median([&](int i) { return tlsRuns[i].downLoop; });
  tls.cpuUp = medianCpu([&](int i) { return tlsRuns[i].cpuUp; });
  tls.cpuDown = medianCpu([&](int i) { return tlsRuns[i].cpuDown; });
  tls.cpuDownLoop = medianCpu([&](int i) { return tlsRuns[i].cpuDownLoop; });
  const double up = median([&](int i) { return relayRuns[i].up; });
  const double down = median([&](int i) { return relayRuns[i].down; });
  const Cpu cpuUp = medianCpu([&](int i) { return relayRuns[i].cpuUp; });
  const Cpu cpuDown = medianCpu([&](int i) { return relayRuns[i].cpuDown; });
  double opens = opensPerSecond(io, client);
  constexpr int kOpenings = 300;
  OpenCosts costs = openingCosts(io, client, svc.svc().server(), kOpenings);
  double kib = kibPerIdleRelay(io, client);
  std::printf("%s; medians of %d rounds\n",
              pinned ? "pinned: client on core 0, service and TLS server on core 1" : "unpinned: every thread on any core",
              kRounds);
  std::printf("plain TLS copy:   up %.1f MB/s (client %.2f CPU s/GB, server %.2f)  down %.1f MB/s (client %.2f, server %.2f)\n",
              tls.up, tls.cpuUp.client, tls.cpuUp.others, tls.down, tls.cpuDown.client, tls.cpuDown.others);
  std::printf("  through a loop:                                                   down %.1f MB/s (client %.2f, server %.2f)\n",
              tls.downLoop, tls.cpuDownLoop.client, tls.cpuDownLoop.others);
  std::printf("one relay:        up %.1f MB/s (client %.2f CPU s/GB, service %.2f)  down %.1f MB/s (client %.2f, service %.2f)\n",
              up, cpuUp.client, cpuUp.others, down, cpuDown.client, cpuDown.others);
  std::printf("relay client CPU over the TLS copy's, per round: up");
  for (int i = 0; i < kRounds; ++i) std::printf(" %.2f", ratioUp(i));
  std::printf(", down");
  for (int i = 0; i < kRounds; ++i) std::printf(" %.2f", ratioDown(i));
  std::printf(", down over the loop's");
  for (int i = 0; i < kRounds; ++i) std::printf(" %.2f", ratioLoop(i));
  std::printf("\n");
  std::printf("relay openings:   %.0f per second (64 concurrent openers)\n", opens);
  std::printf("idle relay:       %.1f KiB each (client and service side)\n", kib);
  printOpeningCosts(costs, kOpenings);
  std::printf("up_ratio=%.2f down_ratio=%.2f relay_mb_s_up=%.1f tls_mb_s_up=%.1f opens_per_s=%.0f kib_per_idle_relay=%.1f"
              " relay_cpu_s_per_gb_up=%.2f relay_cpu_s_per_gb_down=%.2f tls_cpu_s_per_gb_up=%.2f tls_cpu_s_per_gb_down=%.2f"
              " cpu_ratio_up=%.2f cpu_ratio_down=%.2f tls_loop_cpu_s_per_gb_down=%.2f cpu_ratio_down_vs_loop=%.2f"
              " open_cpu_ms_client=%.3f open_cpu_ms_service=%.3f open_full_cpu_ms_client=%.3f open_full_cpu_ms_service=%.3f"
              " pinned=%d\n",
              up / tls.up, down / tls.down, up, tls.up, opens, kib, cpuUp.client, cpuDown.client, tls.cpuUp.client,
              tls.cpuDown.client, median(ratioUp), median(ratioDown), tls.cpuDownLoop.client, median(ratioLoop),
              costs.resumed.client, costs.resumed.service, costs.full.client, costs.full.service, pinned ? 1 : 0);
  return 0;
}
