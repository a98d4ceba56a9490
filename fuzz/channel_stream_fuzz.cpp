// What a relay's channel reads from the service: WebSocket frames (data, control, fragmented,
// text, close, or any bytes at all) carrying Noise transport messages, read as the engine reads
// them: through a Stream (data and end records, for TCP flows and the HTTPS check) or message by
// message (UDP flows and the DNS check). The channel is the client's end of a real WebSocket over
// a socket pair; the harness plays the service on the other end.
//
// Input: one byte of mode, then operations, each [kind][length: 2 bytes, big-endian][bytes]:
//   kind 0: the bytes encrypted as one binary message;   1: the same in two fragments;
//   2: a text message;   3: the bytes as they are (any frames);   4: ping;   5: pong;
//   6: close;   7: a binary message that is not encrypted;
//   8: an encrypted binary message of 65,490 to 65,769 bytes (record byte 1, then zeros),
//      around the channel's largest message (at most three per input).
// Mode bit 0: read through a Stream (else message by message); bits 1-3: the size of the
// reader's buffer for the first 4 KiB.
//
// Without kind 3 the outcome is known and checked: every message, or every data record's bytes
// and every end record, arrives in order; the first message that must be refused (or an invalid
// stream record) ends the reading with an error. Such inputs share one connection for as long as
// it stays sound, as a relay does; each input with kind 3 gets a connection of its own, which the
// service ends after the input's bytes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "protocol/channel_websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace t31;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok) {
  if (!ok) std::abort();
}

// A server-to-client frame: unmasked, with the shortest length form.
void frame(Bytes& out, bool fin, std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
  std::uint8_t head[10];
  std::size_t h = 0;
  head[h++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
  if (n < 126) {
    head[h++] = static_cast<std::uint8_t>(n);
  } else if (n < 65536) {
    head[h++] = 126;
    head[h++] = static_cast<std::uint8_t>(n >> 8);
    head[h++] = static_cast<std::uint8_t>(n);
  } else {
    head[h++] = 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i));
  }
  std::size_t at = out.size();
  out.resize(at + h + n);
  std::memcpy(out.data() + at, head, h);
  if (n > 0) std::memcpy(out.data() + at + h, p, n);
}

// The service's side of the opening handshake: the request is read from `fd` and answered.
bool answerUpgrade(int fd) {
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<std::size_t>(n));
  }
  const std::string field = "Sec-WebSocket-Key: ";
  auto at = req.find(field);
  if (at == std::string::npos) return false;
  std::string key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char accept[64];
  int len = EVP_EncodeBlock(accept, digest, sizeof digest);
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(len)) + "\r\n\r\n";
  return ::write(fd, resp.data(), resp.size()) == static_cast<ssize_t>(resp.size());
}

const Key kRelayKey = [] {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

// Runs the io_context until `done`; the reader must either finish or wait for something.
void runUntil(asio::io_context& io, const bool& done) {
  io.restart();  // it stops itself whenever it runs out of work
  while (!done) {
    if (io.run_one() == 0) std::abort();
  }
}

// One relay connection: the channel at the client's end, the service's socket at the other.
struct Conn {
  Channel ch;
  int service = -1;
  CipherState serviceTX;  // the service's sending state, in step with the channel's receiving one

  explicit Conn(asio::io_context& io) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    service = fds[1];
    auto ws = std::make_unique<WsPlainStream>(io);
    beast::get_lowest_layer(*ws).socket().assign(asio::ip::tcp::v4(), fds[0]);
    // The client writes its request, the service answers it.
    bool opened = false, done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [ec] = co_await ws->async_handshake("relay.test", "/1/data", kTuple);
      opened = !ec;
      done = true;
    }, asio::detached);
    io.restart();
    io.poll();
    check(answerUpgrade(service));
    runUntil(io, done);
    check(opened);
    CipherState tx, rx;
    check(tx.InitializeKey(kRelayKey).has_value() && rx.InitializeKey(kRelayKey).has_value());
    check(serviceTX.InitializeKey(kRelayKey).has_value());
    // A connection may serve inputs for longer than the keep-alive period, and this service
    // answers no pings: the keep-alive is not what is under test here.
    ChannelOptions opt;
    opt.pingPeriod = std::chrono::hours(24 * 365);
    ch = NewChannel(Context::Background(), std::move(ws), std::move(tx), std::move(rx), opt);
  }
  ~Conn() {
    (void)ch.Close();
    ::close(service);
  }

  // Sends the service's bytes (the socket holds them all, or the reader takes them as they come).
  void send(asio::io_context& io, const Bytes& wire) {
    std::size_t at = 0;
    while (at < wire.size()) {
      ssize_t n = ::send(service, wire.data() + at, wire.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      check(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      io.restart();
      io.poll();  // the reader makes room
    }
  }
  // Takes in what the client wrote (pongs, a close frame), so that it never waits for room.
  void drainService() {
    char buf[4096];
    while (::recv(service, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

// Byte strings kept from input to input so that their buffers keep their capacity: a buffer of
// more than 128 KiB (two or three of the largest messages) would otherwise take fresh pages from
// the system, and give them back, on every input.
struct Strings {
  std::vector<Bytes> items;
  std::size_t count = 0;

  void clear() { count = 0; }
  Bytes& add() {
    if (count == items.size()) items.emplace_back();
    Bytes& b = items[count++];
    b.clear();
    return b;
  }
  void drop() { --count; }
  Bytes& back() { return items[count - 1]; }
  const Bytes& back() const { return items[count - 1]; }
  const Bytes& operator[](std::size_t i) const { return items[i]; }
  std::size_t size() const { return count; }
  bool operator==(const Strings& o) const {
    return count == o.count && std::equal(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count), o.items.begin());
  }
};

// The reader's view of messages through a Stream: the bytes between end records, up to the first
// invalid record; `used` is the number of messages before that record.
void streamView(const Strings& messages, std::size_t& used, Strings& out) {
  out.clear();
  out.add();
  for (used = 0; used < messages.size(); ++used) {
    const auto& m = messages[used];
    if (m.size() == 1 && m[0] == StreamEndRecord) {
      out.add();
    } else if (m.size() >= 2 && m[0] == StreamDataRecord) {
      out.back().insert(out.back().end(), m.begin() + 1, m.end());
    } else {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a closed socket reports EPIPE
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: at exit, the order of static destructors would pull the executor away from
  // the channel's pending work.
  static asio::io_context& io = *new asio::io_context;
  static std::unique_ptr<Conn>& shared = *new std::unique_ptr<Conn>;
  if (size < 1) return 0;
  const bool viaStream = data[0] & 1;
  static constexpr std::size_t kBufSizes[] = {1, 2, 7, 100, 4096, 65506, 65507, 70000};
  const std::size_t bufSize = kBufSizes[(data[0] >> 1) & 7];

  bool known = true;
  for (std::size_t i = 1; i + 3 <= size;) {
    if (data[i] % 9 == 3) known = false;
    i += 3 + static_cast<std::size_t>(data[i + 1] << 8 | data[i + 2]);
  }
  std::unique_ptr<Conn> own;
  if (known && !shared) shared = std::make_unique<Conn>(io);
  if (!known) own = std::make_unique<Conn>(io);
  Conn& c = known ? *shared : *own;

  // The service's bytes, and what the reader must make of them: the messages before the first
  // one that must be refused.
  static Bytes& wire = *new Bytes;
  static Strings& messages = *new Strings;
  static Strings& streamed = *new Strings;
  static Strings& got = *new Strings;
  wire.clear();
  messages.clear();
  got.clear();
  bool refused = false;
  int big = 0;
  for (std::size_t i = 1; i + 3 <= size;) {
    std::uint8_t kind = data[i] % 9;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(data[i + 1] << 8 | data[i + 2]), size - i - 3);
    const std::uint8_t* p = data + i + 3;
    i += 3 + n;
    if (refused && known) break;  // nothing after a refusal is read
    switch (kind) {
      case 0:
      case 1:
      case 8: {
        if (kind == 8 && ++big > 3) continue;
        Bytes& plain = messages.add();  // dropped again unless it is read
        if (kind == 8) {
          plain.resize(65490 + n % 280);
          plain[0] = StreamDataRecord;
        } else {
          plain.resize(n);
          if (n > 0) std::memcpy(plain.data(), p, n);
        }
        auto ct = c.serviceTX.Encrypt({}, plain);
        check(ct.has_value());
        if (kind == 1) {
          std::size_t half = ct->size() / 2;
          frame(wire, false, 2, ct->data(), half);
          frame(wire, true, 0, ct->data() + half, ct->size() - half);
        } else {
          frame(wire, true, 2, ct->data(), ct->size());
        }
        if (ct->size() > ChannelReadLimit) {
          refused = true;
          messages.drop();
        } else if (refused) {
          messages.drop();
        }
        break;
      }
      case 2: frame(wire, true, 1, p, n); refused = true; break;
      case 3: wire.insert(wire.end(), p, p + n); break;
      case 4: frame(wire, true, 9, p, std::min<std::size_t>(n, 125)); break;
      case 5: frame(wire, true, 10, p, std::min<std::size_t>(n, 125)); break;
      case 6: frame(wire, true, 8, p, std::min<std::size_t>(n, 125)); refused = true; break;
      case 7: frame(wire, true, 2, p, n); refused = true; break;
    }
  }

  // The reader. With a known outcome it stops where the expected messages end and, when one
  // must be refused, reads once more to see the refusal. Without, it reads to the end of the
  // bytes.
  std::size_t used = messages.size();
  if (viaStream) streamView(messages, used, streamed);
  const Strings& want = viaStream ? streamed : messages;
  const bool stopsEarly = viaStream && used < messages.size();  // an invalid record
  std::optional<Error> last;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (viaStream) {
      Stream st(c.ch);
      // Small reads for the first 4 KiB only: a byte at a time through 64 KiB records would cost
      // much and show nothing more.
      const std::size_t room = std::max<std::size_t>(bufSize, 4096);
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[room]);
      std::size_t total = 0;
      got.add();
      for (;;) {
        if (known && !refused && !stopsEarly && got.size() == want.size() && got.back().size() == want.back().size()) {
          break;
        }
        auto r = co_await st.Read({buf.get(), total < 4096 ? bufSize : room});
        if (r) total += *r;
        if (!r) {
          if (r.error().is(ErrEndOfStream())) {
            got.add();
            continue;
          }
          last = r.error();
          break;
        }
        check(*r > 0 && *r <= room);
        got.back().insert(got.back().end(), buf.get(), buf.get() + *r);
      }
    } else {
      for (;;) {
        if (known && !refused && got.size() == want.size()) break;
        auto m = co_await c.ch.Read();
        if (!m) {
          last = m.error();
          break;
        }
        got.add() = std::move(*m);
      }
    }
    done = true;
  }, asio::detached);
  c.send(io, wire);
  // After a refusal the connection is done with: a close frame, or a frame that breaks the
  // protocol (a text message that is not UTF-8), has the client wait for the service to end it.
  if (!known || refused) ::shutdown(c.service, SHUT_WR);
  runUntil(io, done);

  if (known) {
    check(got == want);
    if (stopsEarly) check(last && last->text() == ErrInvalidRecord);
    if (refused) check(last.has_value() && !last->is(ErrEndOfStream()));
    if (!refused && !stopsEarly) check(!last.has_value());
  }

  if (!known) {
    own.reset();
  } else if (refused || c.ch.Closed()) {
    shared.reset();
  } else {
    // An invalid record leaves the messages after it unread: they go before the next input's.
    for (std::size_t left = messages.size() - used - (stopsEarly ? 1 : 0); left > 0; --left) {
      bool drained = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        check((co_await c.ch.Read()).has_value());
        drained = true;
      }, asio::detached);
      runUntil(io, drained);
    }
    c.drainService();
  }
  io.restart();
  io.poll();
  return 0;
}
