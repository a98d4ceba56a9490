#include "service/targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "base/async_asio.hpp"
#include "service/https_server.hpp"
#include "service/log.hpp"
#include "service/pki.hpp"
#include "service/relay_switches.hpp"

namespace t31::service {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

std::string mapKey(std::string_view network, std::string_view target) {
  return std::string(network) + " " + std::string(target);
}

// The answer to one DNS query, or nothing for a datagram that is not a single-question query.
std::optional<std::vector<std::uint8_t>> dnsAnswer(std::span<const std::uint8_t> q, bool noRecords) {
  // The fixed DNS header takes 12 bytes, so the reads of q[2] to q[5] below stay in bounds.
  if (q.size() < 12 || q.size() > 512) return std::nullopt;
  if ((q[2] & 0x80) != 0) return std::nullopt;  // a response, not a query
  if (q[4] != 0 || q[5] != 1) return std::nullopt;
  std::size_t i = 12;
  // Walks the length-prefixed labels of the name. For "www" the length 3 at offset 12 moves i to
  // 16, where the zero byte ends the name and leaves i at 17.
  for (;;) {
    // Tested before each read of q[i], so a label length that points past the datagram ends here.
    if (i >= q.size() || i > 12 + 255) return std::nullopt;
    std::uint8_t len = q[i];
    if (len == 0) {
      ++i;
      break;
    }
    // Lengths with either top bit set are not plain labels (0xC0 marks a compression pointer) and
    // are refused.
    if ((len & 0xC0) != 0) return std::nullopt;
    i += 1 + static_cast<std::size_t>(len);
  }
  if (i + 4 > q.size()) return std::nullopt;
  const bool typeA = q[i] == 0 && q[i + 1] == 1 && q[i + 2] == 0 && q[i + 3] == 1;
  i += 4;
  // Copies just the header and the question. Anything after it, such as an EDNS record, is cut
  // off, which is why the record counts are rewritten below.
  std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(i));
  // The mask 0x79 keeps the opcode and RD bits and clears AA and TC: a query byte of 0x01 becomes
  // 0x81.
  out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // response, same opcode and RD
  out[3] = 0x80;                                               // recursion available, no error
  // Other query types still get a reply, with no error and zero answers, so the client need not
  // wait for a timeout.
  const bool answer = typeA && !noRecords;
  out[6] = 0;
  out[7] = answer ? 1 : 0;
  for (int k = 8; k < 12; ++k) out[k] = 0;
  if (answer) {
    static constexpr std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 215, 14};
    out.insert(out.end(), std::begin(rr), std::end(rr));
  }
  return out;
}

}  // namespace

// The loopback check comes first and nothing else writes to the map here, so Lookup cannot hand
// out an outside address. Adding the same pair again replaces its endpoint.
Status TargetMap::Add(std::string network, std::string target, const tcp::endpoint& loopback) {
  if (!loopback.address().is_loopback()) return fail("target map: " + loopback.address().to_string() + " is not a loopback address");
  if (network != "tcp" && network != "udp") return fail("target map: network must be tcp or udp");
  std::lock_guard lock(mu_);
  map_[mapKey(network, target)] = loopback;
  return {};
}

std::optional<tcp::endpoint> TargetMap::Lookup(std::string_view network, std::string_view target) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(mapKey(network, target));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

struct Targets::State : std::enable_shared_from_this<Targets::State> {
  explicit State(asio::any_io_executor e) : ex(e), dns(e), udpEcho(e), echo(e), discard(e), source(e) {}
  asio::any_io_executor ex;
  fs::path control;
  std::unique_ptr<HttpsServer> resolver;
  udp::socket dns, udpEcho;
  tcp::acceptor echo, discard, source;
  bool stopped = false;

  // Port 0 lets the system pick a free port, which Start reads back later. Each step runs only
  // while ec is clear, so the first failure is the one reported.
  static Status listen(tcp::acceptor& a) {
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    a.open(at.protocol(), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(wrap("target listener: ", fromErrorCode(ec)));
    return {};
  }
  static Status bind(udp::socket& s) {
    boost::system::error_code ec;
    udp::endpoint at(asio::ip::address_v4::loopback(), 0);
    s.open(at.protocol(), ec);
    if (!ec) s.bind(at, ec);
    if (ec) return fail(wrap("target socket: ", fromErrorCode(ec)));
    return {};
  }

  // kind: 0 echo, 1 discard, 2 source
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, tcp::acceptor& acc, int kind) {
    // acc is a member of *self and the coroutine frame holds self, so the reference stays valid
    // after Targets is gone.
    while (!self->stopped) {
      auto [ec, sock] = co_await acc.async_accept(kTuple);
      if (ec) {
        // Closing the acceptor completes the pending accept with operation_aborted; other errors
        // are retried while the service runs.
        if (self->stopped || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Each connection gets its own coroutine without State, so it runs on after Stop until a
      // read or write fails.
      asio::co_spawn(self->ex, serveTCP(std::move(sock), kind), asio::detached);
    }
  }

  static asio::awaitable<void> serveTCP(tcp::socket sock, int kind) {
    // The 'x' fill is the payload of the source service; echo and discard overwrite it with what
    // they read.
    std::vector<char> buf(65536, 'x');
    boost::system::error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    for (;;) {
      if (kind == 2) {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf), kTuple);
        if (ec) break;
        continue;
      }
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        // Earlier data has already been echoed, since each write is awaited before the next read,
        // so the peer receives all of it before the end of stream.
        if (ec == asio::error::eof) sock.shutdown(tcp::socket::shutdown_send, ig);
        break;
      }
      // Discard skips this and reads on, dropping the bytes.
      if (kind == 0) {
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      }
    }
  }

  static asio::awaitable<void> udpLoop(std::shared_ptr<State> self, udp::socket& s, bool isDNS) {
    // Larger than any UDP payload, so datagrams are not cut. One buffer is enough because a reply
    // is sent before the next receive.
    std::vector<std::uint8_t> buf(65536);
    while (!self->stopped) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) {
        if (self->stopped || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (!isDNS) {
        co_await s.async_send_to(asio::buffer(buf.data(), n), from, kTuple);
        continue;
      }
      auto sw = RelaySwitches::Load(self->control);
      auto a = dnsAnswer(std::span<const std::uint8_t>(buf.data(), n), sw.dnsNoRecords);
      if (a) co_await s.async_send_to(asio::buffer(*a), from, kTuple);
    }
  }
};

// Every step that can return an error comes before the resolver and the loops are started, so a
// failed Start leaves no coroutine of its own holding State.
Result<std::unique_ptr<Targets>> Targets::Start(asio::any_io_executor ex, const fs::path& stateDir, fs::path control,
                                                TargetMap& map) {
  auto s = std::make_shared<State>(ex);
  s->control = std::move(control);

  // The resolver's certificate comes from the service's own CA: its folder gets a copy of the CA
  // so that the PKI issues the certificate from it instead of making a new CA.
  const fs::path dir = stateDir / "resolver";
  // The errors of these two folder calls are overwritten in the loop; a folder that could not be
  // made shows up as a failed copy.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (const char* f : {"ca.pem", "ca.key"}) {
    // Removed first: the copy over an existing file fails with the Windows C++ library.
    fs::remove(dir / f, ec);
    fs::copy_file(stateDir / f, dir / f, ec);
    if (ec) return fail("resolver certificate: cannot copy " + std::string(f) + ": " + ec.message());
  }
  auto pki = EnsurePKI(dir, std::string(ResolverHost), {});
  if (!pki) return fail(wrap("resolver certificate: ", pki.error()));
  auto resolver = HttpsServer::Listen(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0), pki->serverCert.string(),
                                      pki->serverKey.string());
  if (!resolver) return fail(resolver.error());
  s->resolver = std::move(*resolver);
  // The handler captures a copy of the path, not State: State owns the resolver, and a shared_ptr
  // held in its route would keep both alive in a cycle.
  fs::path ctl = s->control;
  s->resolver->Route("GET", "/cdn-cgi/trace", [ctl](const HttpRequest& req) -> asio::awaitable<HttpReply> {
    auto sw = RelaySwitches::Load(ctl);
    HttpReply r;
    r.status = sw.resolverStatus;
    // One trace, in the resolver's key=value lines; a test that wants another length gets the
    // trace repeated and cut to it.
    auto agent = req[boost::beast::http::field::user_agent];
    std::string trace = "fl=t31\nh=" + std::string(ResolverHost) + "\nts=" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) +
                        "\nvisit_scheme=https\nuag=" + std::string(agent.data(), agent.size()) +
                        "\nhttp=http/1.1\ntls=TLSv1.3\nwarp=off\n";
    r.body = trace;
    // An unset length leaves the trace whole, and 0 gives an empty body. With a trace of 150 bytes
    // and 400 wanted, the body grows to 450 and is cut to 400.
    if (sw.resolverBodyBytes) {
      while (r.body.size() < *sw.resolverBodyBytes) r.body += trace;
      r.body.resize(*sw.resolverBodyBytes);
    }
    co_return r;
  });

  for (auto* a : {&s->echo, &s->discard, &s->source}) {
    if (auto st = State::listen(*a); !st) return fail(st.error());
  }
  for (auto* u : {&s->dns, &s->udpEcho}) {
    if (auto st = State::bind(*u); !st) return fail(st.error());
  }

  auto https = s->resolver->Endpoint();
  // The map stores tcp::endpoint for both networks, so the UDP ports are carried in that type; the
  // "udp" in the key tells them apart.
  auto dnsAt = tcp::endpoint(s->dns.local_endpoint().address(), s->dns.local_endpoint().port());
  auto udpEchoAt = tcp::endpoint(s->udpEcho.local_endpoint().address(), s->udpEcho.local_endpoint().port());
  for (auto [net, target, at] : std::initializer_list<std::tuple<const char*, const char*, tcp::endpoint>>{
           {"tcp", "1.1.1.1:443", https},
           {"tcp", "[2606:4700:4700::1111]:443", https},
           {"udp", "1.1.1.1:53", dnsAt},
           {"udp", "[2606:4700:4700::1111]:53", dnsAt},
           {"tcp", "1.1.1.1:7", s->echo.local_endpoint()},
           {"udp", "1.1.1.1:7", udpEchoAt},
           {"tcp", "1.1.1.1:9", s->discard.local_endpoint()},
           {"tcp", "1.1.1.1:19", s->source.local_endpoint()}}) {
    if (auto st = map.Add(net, target, at); !st) return fail(st.error());
  }

  s->resolver->Start();
  asio::co_spawn(ex, State::acceptLoop(s, s->echo, 0), asio::detached);
  asio::co_spawn(ex, State::acceptLoop(s, s->discard, 1), asio::detached);
  asio::co_spawn(ex, State::acceptLoop(s, s->source, 2), asio::detached);
  asio::co_spawn(ex, State::udpLoop(s, s->dns, true), asio::detached);
  asio::co_spawn(ex, State::udpLoop(s, s->udpEcho, false), asio::detached);

  auto t = std::unique_ptr<Targets>(new Targets());
  t->s_ = s;
  return t;
}

Targets::~Targets() { Stop(); }

void Targets::Stop() {
  // Lets the destructor call Stop again after an explicit one.
  if (!s_ || s_->stopped) return;
  // Set before the sockets close, so a loop woken by whatever error sees the flag and ends instead
  // of retrying.
  s_->stopped = true;
  boost::system::error_code ec;
  s_->resolver->Stop();
  s_->echo.close(ec);
  s_->discard.close(ec);
  s_->source.close(ec);
  s_->dns.close(ec);
  s_->udpEcho.close(ec);
}

}  // namespace t31::service
