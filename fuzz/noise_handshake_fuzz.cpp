// Noise handshake messages and transport messages as they arrive from a peer: NK and IK, as the
// initiator (the client reading message 2) and as the responder (the service reading message 1),
// then the transport messages of the finished handshake. Keys, ephemerals and prologue are those
// of the public test vectors, so every input is deterministic and the vectors' messages are valid
// seeds.
//
// Input: one byte of mode, then records, each preceded by its length (2 bytes, big-endian).
//   mode bit 0: IK (else NK); bit 1: this side is the responder (else the initiator);
//   bit 2: "built": a record is [change byte][payload], and the peer of this side writes the
//   message with that payload, changed as the byte says (0: unchanged; 1-63: that many bytes cut
//   from the end; 64-127: that many bytes added; 128-255: one bit flipped). Otherwise a record is
//   the message's bytes as they are.
// The first record is the handshake message this side reads, the others are transport messages.
// In built mode the outcome is known and checked: an unchanged message must be read with its
// payload intact, a changed one must be refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/noise.hpp"

namespace {

using namespace t31;
using Bytes = std::span<const std::uint8_t>;

Key hexKey(std::string_view hex) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    k[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return k;
}

KeyPair pairOf(std::string_view hex) {
  Key k = hexKey(hex);
  auto kp = KeyPairFromPrivate(k);
  if (!kp) std::abort();
  return *kp;
}

struct Vectors {
  KeyPair initStatic = pairOf("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
  KeyPair initEphemeral = pairOf("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
  KeyPair respStatic = pairOf("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  KeyPair respEphemeral = pairOf("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
  std::string_view prologue = "John Galt";
  // The payloads of the vectors' handshake messages, so that a side that writes its message
  // writes exactly the vectors' bytes.
  std::string_view payload1 = "Ludwig von Mises";
  std::string_view payload2 = "Murray Rothbard";
};

HandshakeState newState(const Vectors& v, bool initiator, Pattern p) {
  HandshakeConfig cfg;
  cfg.Initiator = initiator;
  cfg.pattern = p;
  cfg.Prologue.assign(v.prologue.begin(), v.prologue.end());
  if (initiator) {
    if (p == Pattern::IK) cfg.Static = v.initStatic;
    cfg.PeerStatic.assign(v.respStatic.Public.begin(), v.respStatic.Public.end());
    cfg.Ephemeral = v.initEphemeral;
  } else {
    cfg.Static = v.respStatic;
    cfg.Ephemeral = v.respEphemeral;
  }
  auto hs = NewHandshakeState(std::move(cfg));
  if (!hs) std::abort();
  return std::move(*hs);
}

Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void check(bool ok) {
  if (!ok) std::abort();
}

// Splits the input into records.
struct Records {
  Bytes rest;
  std::optional<Bytes> next() {
    if (rest.size() < 2) return std::nullopt;
    std::size_t n = static_cast<std::size_t>(rest[0] << 8 | rest[1]);
    rest = rest.subspan(2);
    n = std::min(n, rest.size());
    Bytes r = rest.first(n);
    rest = rest.subspan(n);
    return r;
  }
};

// Applies a record's change byte to a message the peer wrote; true when the message changed.
bool change(std::uint8_t how, std::vector<std::uint8_t>& msg) {
  if (how == 0) return false;
  if (how < 64) {
    std::size_t cut = std::min<std::size_t>(how, msg.size());
    msg.resize(msg.size() - cut);
    return cut > 0;
  }
  if (how < 128) {
    msg.insert(msg.end(), how - 63u, static_cast<std::uint8_t>(how));
    return true;
  }
  if (msg.empty()) return false;
  msg[(how - 128u) % msg.size()] ^= static_cast<std::uint8_t>(1u << (how % 8));
  return true;
}

bool same(Bytes a, Bytes b) { return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Vectors v;
  if (size < 1) return 0;
  const Pattern pattern = data[0] & 1 ? Pattern::IK : Pattern::NK;
  const bool responder = data[0] & 2;
  const bool built = data[0] & 4;
  Records in{Bytes(data + 1, size - 1)};

  // Only built messages need the peer (each state costs key derivations).
  HandshakeState me = newState(v, !responder, pattern);
  std::optional<HandshakeState> peer;
  if (built) peer.emplace(newState(v, responder, pattern));

  // The initiator's message 1 goes first; when this side is the initiator, the peer reads it.
  if (!responder) {
    auto m1 = me.WriteMessage(bytesOf(v.payload1));
    check(m1.has_value());
    if (peer) {
      auto p1 = peer->ReadMessage(*m1);
      check(p1 && same(*p1, bytesOf(v.payload1)));
    }
  }

  // The handshake message this side reads.
  auto first = in.next();
  if (!first) return 0;
  std::vector<std::uint8_t> msg;
  bool changed = false;
  Bytes sent;
  if (built) {
    if (first->empty()) return 0;
    sent = first->subspan(1);
    auto w = peer->WriteMessage(sent);
    if (!w) return 0;  // a payload too large for one message
    msg = std::move(*w);
    changed = change((*first)[0], msg);
  } else {
    msg.assign(first->begin(), first->end());
  }
  auto payload = me.ReadMessage(msg);
  if (built) check(changed ? !payload : payload && same(*payload, sent));
  if (!payload) {
    check(!me.WriteMessage({}).has_value());  // a refused message breaks the state for good
    return 0;
  }

  if (responder) {
    auto m2 = me.WriteMessage(bytesOf(v.payload2));
    check(m2.has_value());
    if (peer) check(peer->ReadMessage(*m2).has_value());
  }
  check(me.Finished());
  auto mine = me.Split();
  check(mine.has_value());
  std::optional<TransportCiphers> theirs;
  if (peer) {
    auto t = peer->Split();
    check(t.has_value());
    theirs = std::move(*t);
    check(same(me.HandshakeHash(), peer->HandshakeHash()));
  }

  // Transport messages from the peer, in order.
  while (auto rec = in.next()) {
    std::vector<std::uint8_t> ct;
    bool altered = false;
    if (built) {
      if (rec->empty()) continue;
      sent = rec->subspan(1);
      std::uint64_t nonce = theirs->TX.Nonce();
      auto sealed = theirs->TX.Encrypt({}, sent);
      check(sealed.has_value());
      ct = std::move(*sealed);
      altered = change((*rec)[0], ct);
      // A refused message leaves this side's nonce where it was; the peer's follows it.
      if (altered) theirs->TX.SetNonce(nonce);
    } else {
      ct.assign(rec->begin(), rec->end());
    }
    std::uint64_t before = mine->RX.Nonce();
    auto plain = mine->RX.Decrypt({}, ct);
    if (built) check(altered ? !plain : plain && same(*plain, sent));
    check(mine->RX.Nonce() == before + (plain ? 1 : 0));
  }
  return 0;
}
