/*
 * Checks the handshake, the cipher state and key parsing from several independent sides. Recorded
 * vectors are loaded from JSON and replayed once per role, so each message must match byte for
 * byte; then two states built here talk to each other, with good and with damaged messages. Both
 * routes follow the same order: two alternating handshake messages, then Split, then TX and RX
 * ciphers whose nonces advance with each message. The cipher state alone is compared with
 * OpenSSL's own ChaCha20-Poly1305, and pushed to its failure and nonce limits. Key parsing is
 * checked against a known key pair and exact error texts.
 */
#include "protocol/noise.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/json.hpp"
#include "base/base64.hpp"

namespace t31 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time; a trailing odd digit is dropped, so "4a3" yields the single byte
// 0x4a, and empty text yields no bytes.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

KeyPair keyOf(const Bytes& priv) {
  auto kp = KeyPairFromPrivate(priv);
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

// ---- the public vectors, replayed from each side -------------------------------------------

struct Vector {
  std::string name;
  Pattern pattern;
  boost::json::object v;
  // A missing or non-string entry comes back as an empty string, which replay reads as "not
  // recorded" for the static key and the handshake hash.
  std::string field(std::string_view k) const {
    auto* f = v.if_contains(k);
    return f && f->is_string() ? std::string(f->get_string()) : std::string();
  }
};

// An unparsable document yields an empty list, which the caller's check on the number of vectors
// then reports as well.
std::vector<Vector> loadVectors() {
  std::ifstream in(T31_TESTDATA "/noise/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::Parse(ss.str());
  EXPECT_TRUE(doc.has_value()) << T31_TESTDATA "/noise/vectors.json";
  std::vector<Vector> out;
  if (!doc) return out;
  for (const auto& v : doc->at("vectors").as_array()) {
    Vector x;
    // Must be set before field() is called, since field() looks names up in this object.
    x.v = v.as_object();
    x.name = x.field("protocol_name");
    // Any name without the NK prefix is taken as IK, so a vector for a third pattern would need
    // its own case here.
    x.pattern = x.name.starts_with("Noise_NK_") ? Pattern::NK : Pattern::IK;
    out.push_back(std::move(x));
  }
  return out;
}

// Plays one role against the recorded messages: what this side writes must equal the recorded
// ciphertext, and what it reads must yield the recorded payload.
void replay(const Vector& vec, bool initiator) {
  SCOPED_TRACE(vec.name + (initiator ? " initiator" : " responder"));
  HandshakeConfig cfg;
  cfg.Initiator = initiator;
  cfg.pattern = vec.pattern;
  std::string side = initiator ? "init_" : "resp_";
  cfg.Prologue = hex(vec.field(side + "prologue"));
  // The recorded ephemeral replaces a random one; without it the output would differ on each run
  // and could not be compared with the recorded ciphertext.
  cfg.Ephemeral = keyOf(hex(vec.field(side + "ephemeral")));
  // Left unset when the vector records no static key for this side.
  if (auto s = vec.field(side + "static"); !s.empty()) cfg.Static = keyOf(hex(s));
  // Only the initiator knows the other side's static key in advance; a responder configured with
  // one is refused, as RefusedConfigurations checks.
  if (initiator) cfg.PeerStatic = hex(vec.field("init_remote_static"));
  auto hs = NewHandshakeState(cfg);
  ASSERT_TRUE(hs.has_value()) << hs.error().text();

  const auto& msgs = vec.v.at("messages").as_array();
  ASSERT_GE(msgs.size(), 2u);
  // Stays empty until the second message is done; messages from index 2 on go through it.
  std::optional<TransportCiphers> tc;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    Bytes payload = hex(msgs[i].at("payload").as_string());
    Bytes ct = hex(msgs[i].at("ciphertext").as_string());
    // The initiator writes messages 0, 2, 4 and so on, the responder the odd ones. For i = 1 the
    // left side is false, which equals `initiator` only for the responder.
    bool mine = (i % 2 == 0) == initiator;
    if (i < 2) {
      if (mine) {
        auto m = hs->WriteMessage(payload);
        ASSERT_TRUE(m.has_value()) << m.error().text();
        EXPECT_EQ(*m, ct);
      } else {
        auto p = hs->ReadMessage(ct);
        ASSERT_TRUE(p.has_value()) << p.error().text();
        EXPECT_EQ(*p, payload);
      }
      // Both patterns end with the second message, so the hash and the split belong here, after
      // either the write or the read of message 1.
      if (i == 1) {
        ASSERT_TRUE(hs->Finished());
        if (auto h = vec.field("handshake_hash"); !h.empty()) {
          auto got = hs->HandshakeHash();
          EXPECT_EQ(Bytes(got.begin(), got.end()), hex(h));
        }
        auto t = hs->Split();
        ASSERT_TRUE(t.has_value()) << t.error().text();
        tc.emplace(std::move(*t));
      }
      continue;
    }
    if (mine) {
      // The nonce is implicit and moves on with each call, so transport messages match only when
      // replayed in recorded order with none skipped.
      auto m = tc->TX.Encrypt({}, payload);
      ASSERT_TRUE(m.has_value()) << m.error().text();
      EXPECT_EQ(*m, ct);
    } else {
      auto p = tc->RX.Decrypt({}, ct);
      ASSERT_TRUE(p.has_value()) << p.error().text();
      EXPECT_EQ(*p, payload);
    }
  }
}

TEST(NoiseVectors, BothRolesReproduceEveryMessage) {
  auto vectors = loadVectors();
  // Also keeps the test from passing with an empty list, where the loop would check nothing.
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    replay(v, true);
    replay(v, false);
  }
}

// ---- handshakes between our own two sides --------------------------------------------------

struct Pair {
  HandshakeState init;
  HandshakeState resp;
};

// The initiator gets only the server's public key, and its own key only for IK. The responder is
// never told the client's key; under IK it has to learn it from the first message.
Pair handshakePair(Pattern p, const KeyPair& server, const KeyPair& client, std::string_view binding) {
  std::optional<KeyPair> clientKey;
  if (p == Pattern::IK) clientKey = client;
  auto i = Handshake(true, p, clientKey, server.Public, binding);
  auto r = Handshake(false, p, server, {}, binding);
  EXPECT_TRUE(i.has_value());
  EXPECT_TRUE(r.has_value());
  return Pair{std::move(*i), std::move(*r)};
}

TEST(NoiseHandshake, RoundTripWithPayloads) {
  auto server = *GenerateKeyPair();
  auto client = *GenerateKeyPair();
  for (Pattern p : {Pattern::NK, Pattern::IK}) {
    SCOPED_TRACE(Suite.ProtocolName(p));
    auto [init, resp] = handshakePair(p, server, client, "tunnel/42");
    auto m1 = init.WriteMessage(bytes(R"({"op":"login"})"));
    ASSERT_TRUE(m1.has_value());
    auto p1 = resp.ReadMessage(*m1);
    ASSERT_TRUE(p1.has_value()) << p1.error().text();
    EXPECT_EQ(*p1, bytes(R"({"op":"login"})"));
    // IK carries the client's static key inside message 1, so the responder knows it after this
    // read; NK has no client key, and the responder must report none.
    if (p == Pattern::IK) {
      EXPECT_TRUE(std::ranges::equal(resp.PeerStatic(), client.Public));
    } else {
      EXPECT_TRUE(resp.PeerStatic().empty());
    }
    auto m2 = resp.WriteMessage(bytes("T31/1"));
    ASSERT_TRUE(m2.has_value());
    auto p2 = init.ReadMessage(*m2);
    ASSERT_TRUE(p2.has_value()) << p2.error().text();
    EXPECT_EQ(*p2, bytes("T31/1"));
    ASSERT_TRUE(init.Finished() && resp.Finished());
    EXPECT_TRUE(std::ranges::equal(init.HandshakeHash(), resp.HandshakeHash()));

    auto ti = init.Split();
    auto tr = resp.Split();
    ASSERT_TRUE(ti && tr);
    EXPECT_FALSE(init.Split().has_value());  // only once
    // Several rounds move both directions past nonce 0, so a side that failed to advance its
    // counter would break the second round.
    for (int round = 0; round < 3; ++round) {
      auto up = ti->TX.Encrypt({}, bytes("ping"));
      auto upPlain = tr->RX.Decrypt({}, *up);
      ASSERT_TRUE(upPlain.has_value());
      EXPECT_EQ(*upPlain, bytes("ping"));
      auto down = tr->TX.Encrypt({}, bytes("pong"));
      auto downPlain = ti->RX.Decrypt({}, *down);
      ASSERT_TRUE(downPlain.has_value());
      EXPECT_EQ(*downPlain, bytes("pong"));
    }
  }
}

TEST(NoiseHandshake, Prologue) {
  EXPECT_EQ(Prologue("api"), "T31/1|api");
  // The fixed part "T31/1|" is 6 characters, so "api" gives 9 and the 8 characters of "tunnel/7"
  // give 14.
  EXPECT_EQ(Prologue("api").size(), 9u);
  EXPECT_EQ(Prologue("tunnel/7"), "T31/1|tunnel/7");
  EXPECT_EQ(Prologue("tunnel/7").size(), 14u);

  // The binding takes part in the handshake: a responder bound otherwise refuses message 1.
  auto server = *GenerateKeyPair();
  auto init = Handshake(true, Pattern::NK, std::nullopt, server.Public, "tunnel/7");
  auto resp = Handshake(false, Pattern::NK, server, {}, "tunnel/8");
  // The initiator cannot notice the mismatch and writes normally; it is the responder's tag check
  // that fails, because the prologue is part of the authenticated handshake hash.
  auto m1 = init->WriteMessage({});
  EXPECT_FALSE(resp->ReadMessage(*m1).has_value());
}

TEST(NoiseHandshake, RefusedConfigurations) {
  auto kp = *GenerateKeyPair();
  // One byte below and one above the 32 bytes of a valid public key.
  Bytes short31(31, 1), long33(33, 1);
  EXPECT_FALSE(Handshake(true, Pattern::NK, std::nullopt, short31, "api").has_value());
  EXPECT_FALSE(Handshake(true, Pattern::NK, std::nullopt, long33, "api").has_value());
  EXPECT_FALSE(Handshake(true, Pattern::NK, std::nullopt, {}, "api").has_value());
  EXPECT_FALSE(Handshake(true, Pattern::IK, std::nullopt, kp.Public, "api").has_value());  // no own key
  EXPECT_FALSE(Handshake(false, Pattern::NK, std::nullopt, {}, "api").has_value());
  EXPECT_FALSE(Handshake(false, Pattern::IK, kp, kp.Public, "api").has_value());

  // Out of turn.
  auto init = Handshake(true, Pattern::NK, std::nullopt, kp.Public, "api");
  auto resp = Handshake(false, Pattern::NK, kp, {}, "api");
  // 48 bytes is the full size of an NK message with an empty payload, 32 for the ephemeral key and
  // 16 for the tag, so the input is not merely too short.
  EXPECT_FALSE(init->ReadMessage(Bytes(48)).has_value());
  EXPECT_FALSE(resp->WriteMessage({}).has_value());
  EXPECT_FALSE(init->Split().has_value());
  // A payload that would make the message longer than a Noise message may be.
  auto fresh = Handshake(true, Pattern::NK, std::nullopt, kp.Public, "api");
  // The first NK message adds 48 bytes to its payload: this one would come to MaxNoiseMessage + 1,
  // the next to exactly MaxNoiseMessage. Using the same state for both also shows that a refused
  // length leaves it usable.
  EXPECT_FALSE(fresh->WriteMessage(Bytes(MaxNoiseMessage - 47)).has_value());
  EXPECT_TRUE(fresh->WriteMessage(Bytes(MaxNoiseMessage - 48)).has_value());
}

// Every altered or truncated first or second message is refused with an error, and the state
// stays refused afterwards.
TEST(NoiseHandshake, AlteredAndTruncatedMessagesFail) {
  auto server = *GenerateKeyPair();
  auto client = *GenerateKeyPair();
  for (Pattern p : {Pattern::NK, Pattern::IK}) {
    SCOPED_TRACE(Suite.ProtocolName(p));
    auto [init, resp] = handshakePair(p, server, client, "api");
    auto m1 = *init.WriteMessage(bytes("payload"));

    std::vector<std::pair<std::string, Bytes>> bad;
    // Bytes 0 and 31 are the ends of the ephemeral key, 32 and 40 lie in the encrypted part after
    // it, and the last byte belongs to the closing tag.
    for (std::size_t pos : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(40), m1.size() - 1}) {
      Bytes m = m1;
      m[pos] ^= 0x01;
      bad.emplace_back("flip " + std::to_string(pos), m);
    }
    // 31 cuts into the ephemeral key, 32 leaves the key alone, and 47 is one byte short of a key
    // plus a tag.
    for (std::size_t len : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(47), m1.size() - 1}) {
      bad.emplace_back("truncate " + std::to_string(len), Bytes(m1.begin(), m1.begin() + len));
    }
    Bytes longer = m1;
    longer.push_back(0);
    bad.emplace_back("extra byte", longer);
    bad.emplace_back("oversized", Bytes(MaxNoiseMessage + 1));

    for (const auto& [what, m] : bad) {
      SCOPED_TRACE(what);
      // A fresh responder for each case, since a failure is permanent: the intact m1 must be
      // refused afterwards too. The `resp` from the pair stays untouched for the second-message
      // check below.
      auto r = Handshake(false, p, server, {}, "api");
      auto got = r->ReadMessage(m);
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(r->ReadMessage(m1).has_value()) << "a failed handshake must stay failed";
    }

    // The second message, altered, is refused by the initiator.
    ASSERT_TRUE(resp.ReadMessage(m1).has_value());
    auto m2 = *resp.WriteMessage({});
    // With an empty payload the second message is 32 bytes of ephemeral key and a 16-byte tag in
    // both patterns, so byte 40 is inside the tag.
    m2[40] ^= 0x80;
    EXPECT_FALSE(init.ReadMessage(m2).has_value());
    EXPECT_FALSE(init.Finished());
  }
}

// ---- cipher state --------------------------------------------------------------------------

std::pair<CipherState, CipherState> cipherPair() {
  // MatchesSingleUpdateAcrossSizesAndInPlace builds the same key again for its reference; change
  // both formulas together or the outputs no longer match.
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 7 + 1);
  CipherState a, b;
  EXPECT_TRUE(a.InitializeKey(k).has_value());
  EXPECT_TRUE(b.InitializeKey(k).has_value());
  return {std::move(a), std::move(b)};
}

// Reference: one-shot ChaCha20-Poly1305 through a fresh EVP context, single update.
Bytes referenceSeal(const Key& k, std::uint64_t n, const Bytes& ad, const Bytes& pt) {
  std::uint8_t iv[12] = {};
  // The 12-byte nonce is four zero bytes followed by the counter in little-endian order: n = 1
  // sets iv[4] to 1, n = 256 sets iv[5] to 1.
  for (int i = 0; i < 8; ++i) iv[4 + i] = std::uint8_t(n >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + TagSize);
  int l = 0;
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, k.data(), iv);
  // A null output pointer makes OpenSSL take the input as associated data; this has to come before
  // the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &l, ad.data(), int(ad.size()));
  if (!pt.empty()) EVP_EncryptUpdate(c, out.data(), &l, pt.data(), int(pt.size()));
  // Adds no ciphertext for this cipher, but the tag can be fetched only after it.
  EVP_EncryptFinal_ex(c, out.data() + pt.size(), &l);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(CipherState, MatchesSingleUpdateAcrossSizesAndInPlace) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 7 + 1);
  auto [tx, rx] = cipherPair();
  Bytes ad = bytes("associated");
  // Follows the counters inside tx and rx, which start at 0 and use one nonce per size.
  std::uint64_t n = 0;
  // Sizes sit on and next to 128, 256 and 32768, where splitting the work into pieces could go
  // wrong. 65507 is a full stream record as channel_test.cpp has it: 65506 data bytes and the type
  // byte.
  for (std::size_t size : {0, 1, 127, 128, 255, 256, 257, 32768, 32769, 65408, 65507}) {
    SCOPED_TRACE(size);
    Bytes pt(size);
    for (std::size_t i = 0; i < size; ++i) pt[i] = std::uint8_t(i * 31 + size);
    Bytes want = referenceSeal(k, n, ad, pt);

    Bytes buf = pt;  // in place
    // Grow the buffer before taking the span over it, since resizing may move the storage. Input
    // and output then start at the same address, with room for the tag at the end.
    buf.resize(size + TagSize);
    auto got = tx.Encrypt(ad, std::span(buf).first(size), buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, size + TagSize);
    EXPECT_EQ(buf, want);

    Bytes out(size);
    auto back = rx.Decrypt(ad, buf, out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(out, pt);
    ++n;
  }
  EXPECT_EQ(tx.Nonce(), n);
  EXPECT_EQ(rx.Nonce(), n);
}

TEST(CipherState, DecryptFailuresKeepTheNonce) {
  auto [tx, rx] = cipherPair();
  auto sealed = tx.Encrypt({}, bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  const Bytes good = *sealed;
  ASSERT_EQ(good.size(), 5 + TagSize);
  Bytes altered = good;
  altered.at(good.size() - 1) ^= 1;  // the tag's last byte
  // Filled with a non-zero value so that zeros found later can only have been written by Decrypt.
  Bytes out(64, 0xAA);

  EXPECT_FALSE(rx.Decrypt({}, altered, out).has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(5, 0)) << "unauthenticated plaintext left behind";
  EXPECT_FALSE(rx.Decrypt(bytes("other ad"), good, out).has_value());
  // Shorter than a tag, so there is nothing to authenticate.
  EXPECT_FALSE(rx.Decrypt({}, Bytes(15), out).has_value());
  EXPECT_FALSE(rx.Decrypt({}, good, std::span(out).first(4)).has_value());  // output too small
  // Five bytes of plaintext and the tag need 21 bytes of output.
  EXPECT_FALSE(tx.Encrypt({}, bytes("hello"), std::span(out).first(20)).has_value());
  EXPECT_EQ(rx.Nonce(), 0u);

  // `good` was sealed under nonce 0, so it opens only because none of the failures above advanced
  // the counter.
  auto plain = rx.Decrypt({}, good);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, bytes("hello"));

  // Neither a state without a key nor one moved from passes plaintext through.
  CipherState none;
  EXPECT_FALSE(none.Encrypt({}, bytes("hello")).has_value());
  CipherState taken = std::move(tx);
  // Using the moved-from state is deliberate: it must refuse just like a state that never had a
  // key.
  EXPECT_FALSE(tx.Encrypt({}, bytes("hello")).has_value());
  EXPECT_TRUE(taken.Encrypt({}, bytes("hello")).has_value());
}

TEST(CipherState, NonceExhaustionRefusesWithoutWrapping) {
  auto [tx, rx] = cipherPair();
  // 2^64 - 2 is the last nonce that may be used; the Noise specification reserves 2^64 - 1, so
  // reaching it means exhausted.
  constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
  tx.SetNonce(last);
  rx.SetNonce(last);
  auto c = tx.Encrypt({}, bytes("final"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(rx.Decrypt({}, *c).has_value());
  EXPECT_EQ(tx.Nonce(), std::numeric_limits<std::uint64_t>::max());

  EXPECT_FALSE(tx.Encrypt({}, bytes("again")).has_value());
  EXPECT_FALSE(rx.Decrypt({}, *c).has_value());
  // The refused call must leave the counter at its maximum. Wrapping to 0 would reuse nonces under
  // the same key, which breaks ChaCha20-Poly1305.
  EXPECT_EQ(tx.Nonce(), std::numeric_limits<std::uint64_t>::max());
}

// ---- keys ----------------------------------------------------------------------------------

TEST(ParseKey, Cases) {
  // The responder key of the public vectors, with its known public key.
  Bytes priv = hex("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  Bytes pub = hex("31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
  std::string text = Base64Encode(priv);
  // 32 bytes encode to 11 groups of four characters, the last one ending in a single "=".
  ASSERT_EQ(text.size(), 44u);
  auto kp = ParseKey(text);
  ASSERT_TRUE(kp.has_value()) << kp.error().text();
  EXPECT_EQ(Bytes(kp->Private.begin(), kp->Private.end()), priv);
  EXPECT_EQ(Bytes(kp->Public.begin(), kp->Public.end()), pub);

  struct Case {
    std::string name, text, error;
  };
  // Drops the "=", leaving ten full groups and three characters; the error names offset 40, where
  // the incomplete group starts.
  std::string unpadded = text.substr(0, 43);
  // Wrong lengths decode properly and fail on the key size, while the others fail in the decoder,
  // with the offset of the offending input. "_" exists only in the URL-safe alphabet, and the
  // newline sits right after five full groups, at offset 20.
  std::vector<Case> bad = {
      {"31 bytes", Base64Encode(Bytes(31, 7)), "invalid key length 31"},
      {"33 bytes", Base64Encode(Bytes(33, 7)), "invalid key length 33"},
      {"empty", "", "invalid key length 0"},
      {"unpadded 43 characters", unpadded, "illegal base64 data at input byte 40"},
      {"foreign character", "*" + text.substr(1), "illegal base64 data at input byte 0"},
      {"URL alphabet", std::string(43, '_') + "=", "illegal base64 data at input byte 0"},
      {"white space", text.substr(0, 20) + "\n" + text.substr(20), "illegal base64 data at input byte 20"},
  };
  for (const auto& c : bad) {
    auto r = ParseKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole text, so rewording an error in ParseKey or the decoder means updating
    // this table.
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace t31
