/*
 * Runs the Noise NK and IK handshakes over OpenSSL and supplies the ChaCha20-Poly1305 cipher
 * states that come out of them. NewHandshakeState validates the configuration and hashes the names
 * and keys both sides already know; then WriteMessage and ReadMessage alternate, the initiator
 * writing first, and Split turns the result into one cipher per direction. Each message walks a
 * list of tokens that feed two shared values: the transcript hash, which authenticates every
 * encrypted field, and the chaining key, from which cipher keys are derived. Both sides must make
 * the same sequence of updates, so a step that fails midway ends the handshake for good. Key
 * material held in temporaries is wiped on scope exit.
 */
#include "protocol/noise.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/base64.hpp"
#include "base/cleanse.hpp"

namespace t31 {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t nonceLimit = std::numeric_limits<std::uint64_t>::max();  // reserved, never used

// Deleters for unique_ptr, so that the early error returns below release their OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// An OpenSSL key object for a private key; creating it computes the public key, written to `pub`
// when given. Handshakes keep these objects so that every DH costs one scalar multiplication.
Result<Pkey> privateKeyObject(const Key& priv, Key* pub) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return fail("noise: invalid X25519 private key");
  if (pub) {
    // OpenSSL reads `len` as the room available and writes back the bytes produced, so the second
    // check catches a key of another size.
    std::size_t len = pub->size();
    if (EVP_PKEY_get_raw_public_key(k.get(), pub->data(), &len) != 1 || len != pub->size()) {
      return fail("noise: X25519 public key derivation failed");
    }
  }
  return k;
}

// X25519(mine, pub). Fails for a low-order peer point (an all-zero shared secret), which OpenSSL
// refuses.
Status dh(EVP_PKEY* mine, const Key& pub, Key& out) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!peer) return fail("noise: invalid X25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  // As above, `len` goes in as the room in `out` and must come back as exactly the size of a
  // shared secret.
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail("noise: X25519 key agreement failed");
  }
  return {};
}

// h = SHA-256(a || b)
Status sha256(Bytes a, Bytes b, Key& h) {
  // The context is freed at a single point below, whatever step failed; freeing null is allowed.
  // `h` may be the same object as the input `a`, as in mixHash, because the digest is written
  // after both inputs have been absorbed.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, h.data(), &len) == 1 && len == h.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) return fail("noise: SHA-256 failed");
  return {};
}

// HMAC-SHA-256 of `data` under a 32-byte key; the output must fill `out` exactly.
Status hmac(const Key& key, Bytes data, Key& out) {
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size()) {
    return fail("noise: HMAC-SHA256 failed");
  }
  return {};
}

// The Noise HKDF with two outputs: temp = HMAC(ck, ikm); o1 = HMAC(temp, 0x01);
// o2 = HMAC(temp, o1 || 0x02).
Status hkdf2(const Key& ck, Bytes ikm, Key& o1, Key& o2) {
  // `temp` is computed before either output is written, so `o1` may be the same object as `ck`;
  // mixKey relies on this to replace the chaining key in place. `o1` must be complete before `o2`,
  // which is computed from it.
  Key temp;
  CleanseOnExit c1{temp};
  std::array<std::uint8_t, KeySize + 1> buf;
  CleanseOnExit c2{buf};
  if (auto st = hmac(ck, ikm, temp); !st) return st;
  buf[0] = 0x01;
  if (auto st = hmac(temp, Bytes(buf.data(), 1), o1); !st) return st;
  std::memcpy(buf.data(), o1.data(), KeySize);
  buf[KeySize] = 0x02;
  return hmac(temp, buf, o2);
}

// The 96-bit nonce is four zero bytes followed by the counter in little-endian order. For n = 258
// (0x0102), iv[4] is 2, iv[5] is 1 and the rest are zero. Both peers must use this layout, or
// nothing decrypts.
void nonceBytes(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = std::uint8_t(n >> (8 * i));
}

}  // namespace

// ---- keys ----------------------------------------------------------------------------------

KeyPair::~KeyPair() { Cleanse(Private); }

// The length is checked before the copy because `Private` is a fixed array. The public key is
// always derived here, not accepted from the caller, so the two halves match.
Result<KeyPair> KeyPairFromPrivate(std::span<const std::uint8_t> privateKey) {
  if (privateKey.size() != KeySize) return fail("invalid key length " + std::to_string(privateKey.size()));
  KeyPair kp;
  std::copy(privateKey.begin(), privateKey.end(), kp.Private.begin());
  if (auto k = privateKeyObject(kp.Private, &kp.Public); !k) return fail(k.error());
  return kp;
}

Result<KeyPair> ParseKey(std::string_view encoded) {
  auto raw = Base64Decode(encoded);
  if (!raw) return fail(raw.error());
  // The decoded bytes are the private key itself, so this copy is wiped once the pair has been
  // built or refused.
  CleanseOnExit c{*raw};
  return KeyPairFromPrivate(*raw);
}

Result<KeyPair> GenerateKeyPair() {
  Key priv;
  CleanseOnExit c{priv};
  if (RAND_bytes(priv.data(), int(priv.size())) != 1) return fail("noise: secure random source failed");
  return KeyPairFromPrivate(priv);
}

// Both peers hash this name into the handshake's starting state, so changing any character of it
// makes them unable to talk to each other.
std::string CipherSuite::ProtocolName(Pattern p) const {
  std::string name = "Noise_";
  name += p == Pattern::NK ? "NK" : "IK";
  name += '_';
  name += DH;
  name += '_';
  name += Cipher;
  name += '_';
  name += Hash;
  return name;
}

// Puts a fixed label in front of the caller's binding. Both peers must pass the same binding: it
// enters the transcript hash, and a difference makes the first encrypted field fail to open.
std::string Prologue(std::string_view binding) {
  std::string p = "T31/1|";
  p += binding;
  return p;
}

// ---- cipher state --------------------------------------------------------------------------

struct CipherState::Ctx {
  EVP_CIPHER_CTX* evp = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(evp); }
};

CipherState::CipherState() = default;
CipherState::~CipherState() { Cleanse(key_); }
// Copying the key array leaves the source's bytes in place, so the source is wiped and marked as
// having no key. Two states with the same key and counter would otherwise encrypt different
// messages under one nonce.
CipherState::CipherState(CipherState&& o) noexcept
    : ctx_(std::move(o.ctx_)), key_(o.key_), nonce_(o.nonce_), hasKey_(o.hasKey_) {
  Cleanse(o.key_);
  o.hasKey_ = false;
  o.nonce_ = 0;
}
CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // Self-assignment must be skipped, since wiping the source would erase the key just kept.
  if (this != &o) {
    ctx_ = std::move(o.ctx_);
    key_ = o.key_;
    nonce_ = o.nonce_;
    hasKey_ = o.hasKey_;
    Cleanse(o.key_);
    o.hasKey_ = false;
    o.nonce_ = 0;
  }
  return *this;
}

Status CipherState::InitializeKey(std::span<const std::uint8_t, KeySize> key) {
  // The context is allocated on first use and kept when a handshake loads its next key.
  if (!ctx_) {
    auto c = std::make_unique<Ctx>();
    c->evp = EVP_CIPHER_CTX_new();
    if (!c->evp) return fail("noise: cannot allocate cipher context");
    ctx_ = std::move(c);
  }
  std::copy(key.begin(), key.end(), key_.begin());
  // The key is loaded once; every message then only sets its nonce.
  if (EVP_CipherInit_ex(ctx_->evp, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr, 1) != 1) {
    hasKey_ = false;
    return fail("noise: cannot initialise ChaCha20-Poly1305");
  }
  hasKey_ = true;
  // A new key starts its own nonce sequence at 0; the peer does the same at the same point of the
  // handshake, which keeps the counters equal.
  nonce_ = 0;
  return {};
}

namespace {

// Feeds `len` bytes to the AEAD: the bulk (a multiple of 128 bytes) in one update, the tail in
// a second. OpenSSL 3.0's ChaCha20-Poly1305 has been seen to run a single update of an odd
// length (65,507 bytes) markedly slower than one of a multiple of 128; split this way, every
// length runs at the speed of the bulk. The extra call costs nothing measurable.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  constexpr std::size_t batch = 128;
  // For 65,507 bytes, bulk is 511 * 128 = 65,408 and the tail is 99. Lengths below 128 and exact
  // multiples of 128 skip the first call and go through in one update. `out` may equal `in`, as
  // both advance together.
  std::size_t bulk = len / batch * batch;
  int outl = 0;
  if (bulk > 0 && bulk < len) {
    if (EVP_CipherUpdate(ctx, out, &outl, in, int(bulk)) != 1) return false;
    out += bulk;
    in += bulk;
    len -= bulk;
  }
  if (len > 0 && EVP_CipherUpdate(ctx, out, &outl, in, int(len)) != 1) return false;
  return true;
}

}  // namespace

Result<std::size_t> CipherState::Encrypt(Bytes ad, Bytes plaintext, std::span<std::uint8_t> out) {
  // NK and IK mix a key in before their first payload, so a state without a key is never asked
  // to encrypt; refusing keeps a default-constructed or moved-from state from sending plaintext.
  if (!hasKey_) return fail("noise: cipher state has no key");
  // Refusing here stops the counter before it could wrap to 0 and repeat a nonce under the same
  // key.
  if (nonce_ == nonceLimit) return fail("noise: nonce exhausted; a new handshake is required");
  // OpenSSL takes lengths as int; these bounds keep the casts below from overflowing.
  if (ad.size() > std::size_t(std::numeric_limits<int>::max()) ||
      plaintext.size() > std::size_t(std::numeric_limits<int>::max()) - TagSize) {
    return fail("noise: message too large");
  }
  // The result is the ciphertext followed by the tag: 100 bytes of plaintext need 116 bytes of
  // room with the 16-byte tag.
  if (out.size() < plaintext.size() + TagSize) return fail("noise: output buffer too small");
  std::uint8_t iv[12];
  nonceBytes(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->evp;
  int outl = 0;
  // Null cipher and key arguments keep what InitializeKey loaded and set only the nonce and
  // direction. The order is fixed: associated data first, then the text, and the tag can be read
  // only after the final call.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &outl, ad.data(), int(ad.size())) != 1) ||
      !update(c, out.data(), plaintext.data(), plaintext.size()) ||
      EVP_CipherFinal_ex(c, out.data() + plaintext.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(TagSize), out.data() + plaintext.size()) != 1) {
    return fail("noise: encryption failed");
  }
  ++nonce_;
  return plaintext.size() + TagSize;
}

// The nonce is not carried in the message but counted on each side, so messages must be opened in
// exactly the order they were sealed. A lost, repeated or reordered one fails authentication.
Result<std::size_t> CipherState::Decrypt(Bytes ad, Bytes ciphertext, std::span<std::uint8_t> out) {
  if (!hasKey_) return fail("noise: cipher state has no key");
  if (nonce_ == nonceLimit) return fail("noise: nonce exhausted; a new handshake is required");
  if (ciphertext.size() < TagSize) return fail("noise: ciphertext too short");
  if (ad.size() > std::size_t(std::numeric_limits<int>::max()) ||
      ciphertext.size() > std::size_t(std::numeric_limits<int>::max())) {
    return fail("noise: message too large");
  }
  std::size_t n = ciphertext.size() - TagSize;
  // `out` needs room for the plaintext alone, and may start where `ciphertext` does.
  if (out.size() < n) return fail("noise: output buffer too small");
  // The tag is read before decryption, which may overwrite it when working in place.
  std::uint8_t tag[TagSize];
  std::memcpy(tag, ciphertext.data() + n, TagSize);
  std::uint8_t iv[12];
  nonceBytes(nonce_, iv);
  EVP_CIPHER_CTX* c = ctx_->evp;
  int outl = 0;
  std::uint8_t scratch[16];
  // The expected tag must be set before the final call, which is where it is compared. That call
  // yields no plaintext for this stream cipher; `scratch` just gives it somewhere to point.
  bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 0) == 1 &&
            (ad.empty() || EVP_CipherUpdate(c, nullptr, &outl, ad.data(), int(ad.size())) == 1) &&
            update(c, out.data(), ciphertext.data(), n) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(TagSize), tag) == 1 &&
            EVP_CipherFinal_ex(c, scratch, &outl) == 1;
  if (!ok) {
    Cleanse(out.data(), n);  // never hand out unauthenticated plaintext
    return fail("noise: message authentication failed");
  }
  // Counted only on success, so a rejected message leaves the state expecting the same nonce as
  // before.
  ++nonce_;
  return n;
}

// Allocating form: sizes the vector for text and tag, then defers to the span form above.
Result<std::vector<std::uint8_t>> CipherState::Encrypt(Bytes ad, Bytes plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + TagSize);
  auto n = Encrypt(ad, plaintext, out);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

// Allocates the full ciphertext length, so a message shorter than a tag still reaches the check in
// the span form; the vector is then cut to the plaintext.
Result<std::vector<std::uint8_t>> CipherState::Decrypt(Bytes ad, Bytes ciphertext) {
  std::vector<std::uint8_t> out(ciphertext.size());
  auto n = Decrypt(ad, ciphertext, out);
  if (!n) return fail(n.error());
  out.resize(*n);
  return out;
}

// ---- handshake -----------------------------------------------------------------------------

namespace {

// The steps of a handshake message. E and S carry a public key, S encrypted; the two-letter ones
// are key agreements, where the first letter names the initiator's key and the second the
// responder's.
enum class Token { E, S, EE, ES, SE, SS };

// Message patterns after the pre-message "<- s" that both NK and IK share.
std::span<const Token> messagePattern(Pattern p, int index) {
  static constexpr Token nk0[] = {Token::E, Token::ES};
  static constexpr Token nk1[] = {Token::E, Token::EE};
  static constexpr Token ik0[] = {Token::E, Token::ES, Token::S, Token::SS};
  static constexpr Token ik1[] = {Token::E, Token::EE, Token::SE};
  // IK differs from NK by also sending the initiator's static key (S) and mixing it in (SS, SE),
  // so the responder learns and authenticates the initiator.
  if (p == Pattern::NK) return index == 0 ? std::span<const Token>(nk0) : std::span<const Token>(nk1);
  return index == 0 ? std::span<const Token>(ik0) : std::span<const Token>(ik1);
}

}  // namespace

// Everything one side holds during the handshake. `ck` and `h` must stay equal to the peer's
// copies after each message.
struct HandshakeState::State {
  bool initiator = true;
  Pattern pattern = Pattern::NK;
  CipherState cs;
  Key ck{};
  Key h{};
  // The local static pair; empty for an NK initiator, whose patterns have no token that uses it.
  std::optional<KeyPair> s;
  KeyPair e;
  Pkey sKey, eKey;  // OpenSSL objects of s and e
  // The peer's static key: set from the start for an initiator, filled by the S token for an IK
  // responder, and left unset for an NK responder.
  Key rs{};
  bool hasRS = false;
  Key re{};
  int index = 0;  // next message of the pattern (0 or 1); 2 when finished
  // Set when a step fails after `h` or `ck` may have changed; from then on no message can be
  // written, read or split.
  bool broken = false;
  bool split = false;

  ~State() { Cleanse(ck); }

  Status mixHash(Bytes data) { return sha256(h, data, h); }

  // Replaces the chaining key and loads a fresh cipher key, which also resets the nonce to 0. Each
  // key therefore depends on all the agreements mixed in before it.
  Status mixKey(Bytes ikm) {
    Key k;
    CleanseOnExit c{k};
    if (auto st = hkdf2(ck, ikm, ck, k); !st) return st;
    return cs.InitializeKey(k);
  }

  // Appends EncryptAndHash(plaintext) to `out`.
  Status encryptAndHash(Bytes plaintext, std::vector<std::uint8_t>& out) {
    // The text is sealed with `h` as associated data and the resulting ciphertext is then hashed.
    // Hashing first would give the receiver a different `h` to verify with.
    std::size_t at = out.size();
    out.resize(at + plaintext.size() + (cs.HasKey() ? TagSize : 0));
    auto n = cs.Encrypt(h, plaintext, std::span(out).subspan(at));
    if (!n) return fail(n.error());
    return mixHash(Bytes(out).subspan(at, *n));
  }

  // The mirror of encryptAndHash: opens with the current `h`, then hashes the ciphertext, not the
  // plaintext, so both sides arrive at the same value.
  Result<std::vector<std::uint8_t>> decryptAndHash(Bytes ciphertext) {
    std::vector<std::uint8_t> plain(ciphertext.size());
    auto n = cs.Decrypt(h, ciphertext, plain);
    if (!n) return fail(n.error());
    plain.resize(*n);
    if (auto st = mixHash(ciphertext); !st) return fail(st.error());
    return plain;
  }

  // The raw shared secret serves only as input to the key derivation and is wiped afterwards.
  Status mixDH(const Pkey& mine, const Key& pub) {
    Key shared;
    CleanseOnExit c{shared};
    if (auto st = dh(mine.get(), pub, shared); !st) return st;
    return mixKey(shared);
  }

  // Each side combines its own private half with the other's public half. For ES the initiator
  // uses its ephemeral key with the peer's static one, the responder its static key with the
  // peer's ephemeral one, and both reach the same secret.
  Status token(Token t) {
    switch (t) {
      case Token::EE: return mixDH(eKey, re);
      case Token::ES: return initiator ? mixDH(eKey, rs) : mixDH(sKey, re);
      case Token::SE: return initiator ? mixDH(sKey, re) : mixDH(eKey, rs);
      case Token::SS: return mixDH(sKey, rs);
      default: return {};
    }
  }

  // The initiator writes message 0 and the responder message 1. At index 1 the comparison is
  // false, which matches the responder's `initiator` being false.
  bool myTurn() const { return (index == 0) == initiator; }

  std::size_t overhead(Pattern p, int i) const {
    // e (32) + optionally s (32 + tag) + the payload tag; every payload after message 0's "es"
    // is encrypted.
    std::size_t n = KeySize + TagSize;
    // With 32-byte keys and 16-byte tags this gives 96 bytes for IK's first message and 48 for the
    // others.
    if (p == Pattern::IK && i == 0) n += KeySize + TagSize;
    return n;
  }
};

HandshakeState::HandshakeState(std::unique_ptr<State> s) : s_(std::move(s)) {}
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

bool HandshakeState::Finished() const { return s_->index == 2; }
bool HandshakeState::Initiator() const { return s_->initiator; }
// A view into the state, not a copy; its contents change with every message, and both sides hold
// the same value once the handshake is finished.
std::span<const std::uint8_t, KeySize> HandshakeState::HandshakeHash() const { return s_->h; }
// Empty while the peer's key is unknown. An IK responder stores it as soon as the S token opens,
// before the rest of that message is checked, so rely on it only after ReadMessage succeeds.
std::span<const std::uint8_t> HandshakeState::PeerStatic() const {
  if (!s_->hasRS) return {};
  return s_->rs;
}

Result<std::vector<std::uint8_t>> HandshakeState::WriteMessage(Bytes payload) {
  State& st = *s_;
  // These checks and the size check change nothing, so a call refused here can be repeated later
  // or with a smaller payload.
  if (st.broken) return fail("noise: handshake failed earlier");
  if (st.index >= 2) return fail("noise: handshake already finished");
  if (!st.myTurn()) return fail("noise: not this side's turn to write");
  if (payload.size() > MaxNoiseMessage - st.overhead(st.pattern, st.index)) {
    return fail("noise: message too large");
  }
  std::vector<std::uint8_t> out;
  out.reserve(st.overhead(st.pattern, st.index) + payload.size());
  for (Token t : messagePattern(st.pattern, st.index)) {
    Status r;
    if (t == Token::E) {
      // The ephemeral key goes out in the clear, but hashing it means a change on the way makes
      // the next encrypted field fail.
      out.insert(out.end(), st.e.Public.begin(), st.e.Public.end());
      r = st.mixHash(st.e.Public);
    } else if (t == Token::S) {
      r = st.encryptAndHash(st.s->Public, out);
    } else {
      r = st.token(t);
    }
    if (!r) {
      st.broken = true;
      return fail(r.error());
    }
  }
  // The payload is sealed even when empty: its tag proves to the reader that both sides agree on
  // everything up to this point.
  if (auto r = st.encryptAndHash(payload, out); !r) {
    st.broken = true;
    return fail(r.error());
  }
  // Advancing the index passes the turn to the other side, or finishes the handshake after message
  // 1.
  ++st.index;
  return out;
}

Result<std::vector<std::uint8_t>> HandshakeState::ReadMessage(Bytes message) {
  State& st = *s_;
  if (st.broken) return fail("noise: handshake failed earlier");
  if (st.index >= 2) return fail("noise: handshake already finished");
  if (st.myTurn()) return fail("noise: not this side's turn to read");
  // Records the failure along with returning it, since the transcript may already include part of
  // the rejected message.
  auto broke = [&](Error e) {
    st.broken = true;
    return std::unexpected(std::move(e));
  };
  if (message.size() > MaxNoiseMessage) return broke(Error("noise: message too large"));
  for (Token t : messagePattern(st.pattern, st.index)) {
    Status r;
    if (t == Token::E) {
      if (message.size() < KeySize) return broke(Error("noise: message is too short"));
      std::copy_n(message.begin(), KeySize, st.re.begin());
      // `message` shrinks as fields are consumed, so what remains after the last token is the
      // encrypted payload.
      message = message.subspan(KeySize);
      r = st.mixHash(st.re);
    } else if (t == Token::S) {
      // Reached after ES has loaded a key, so the field is 48 bytes: the 32-byte key and its tag.
      std::size_t n = KeySize + (st.cs.HasKey() ? TagSize : 0);
      if (message.size() < n) return broke(Error("noise: message is too short"));
      auto key = st.decryptAndHash(message.first(n));
      if (!key) return broke(key.error());
      std::copy_n(key->begin(), KeySize, st.rs.begin());
      st.hasRS = true;
      message = message.subspan(n);
    } else {
      r = st.token(t);
    }
    if (!r) return broke(r.error());
  }
  if (st.cs.HasKey() && message.size() < TagSize) return broke(Error("noise: message is too short"));
  auto payload = st.decryptAndHash(message);
  if (!payload) return broke(payload.error());
  ++st.index;
  return payload;
}

Result<TransportCiphers> HandshakeState::Split() {
  State& st = *s_;
  // Requires both messages to have succeeded, as the final chaining key depends on every token.
  if (st.index != 2 || st.broken) return fail("noise: handshake not finished");
  // A second call would hand out ciphers with the same keys and counters back at 0, repeating
  // nonces.
  if (st.split) return fail("noise: handshake already split");
  Key k1, k2;
  CleanseOnExit c1{k1}, c2{k2};
  if (auto r = hkdf2(st.ck, Bytes(), k1, k2); !r) return fail(r.error());
  TransportCiphers t;
  // The initiator sends with k1 and the responder receives with it; k2 serves the other direction.
  // Without the swap neither side could open the other's messages.
  if (auto r = t.TX.InitializeKey(st.initiator ? k1 : k2); !r) return fail(r.error());
  if (auto r = t.RX.InitializeKey(st.initiator ? k2 : k1); !r) return fail(r.error());
  st.split = true;
  // The chaining key and the ephemeral key are no longer needed.
  Cleanse(st.ck);
  Cleanse(st.e.Private);
  st.eKey.reset();
  st.sKey.reset();
  return t;
}

Result<HandshakeState> NewHandshakeState(HandshakeConfig cfg) {
  auto st = std::make_unique<HandshakeState::State>();
  st->initiator = cfg.Initiator;
  st->pattern = cfg.pattern;
  // An NK initiator stays anonymous and needs no static key; a responder always needs one, and so
  // does an IK initiator.
  bool needStatic = !cfg.Initiator || cfg.pattern == Pattern::IK;
  if (needStatic && !cfg.Static) return fail("noise: local static key required");
  if (cfg.Initiator) {
    // In both patterns the initiator must know the responder's static key beforehand, since its
    // first message already uses it in ES.
    if (cfg.PeerStatic.size() != KeySize) {
      return fail("noise: invalid remote static key length " + std::to_string(cfg.PeerStatic.size()));
    }
    std::copy(cfg.PeerStatic.begin(), cfg.PeerStatic.end(), st->rs.begin());
    st->hasRS = true;
  } else if (!cfg.PeerStatic.empty()) {
    return fail("noise: a responder learns the remote static key from the handshake");
  }
  if (needStatic) {
    st->s = cfg.Static;
    auto k = privateKeyObject(st->s->Private, nullptr);
    if (!k) return fail(k.error());
    st->sKey = std::move(*k);
  }
  // A supplied ephemeral contributes only its private half; the public half is derived below in
  // either case. One that is supplied must not be reused across handshakes.
  if (cfg.Ephemeral) {
    st->e.Private = cfg.Ephemeral->Private;
  } else if (RAND_bytes(st->e.Private.data(), int(st->e.Private.size())) != 1) {
    return fail("noise: secure random source failed");
  }
  auto ek = privateKeyObject(st->e.Private, &st->e.Public);
  if (!ek) return fail(ek.error());
  st->eKey = std::move(*ek);

  // InitializeSymmetric: the 32-byte protocol name is h itself (names this long are not hashed).
  std::string name = Suite.ProtocolName(cfg.pattern);
  static_assert(KeySize == 32);
  // A shorter name would be padded with the zeros `h` starts with, as Noise requires.
  if (name.size() <= KeySize) {
    std::memcpy(st->h.data(), name.data(), name.size());
  } else if (auto r = sha256(Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), Bytes(), st->h);
             !r) {
    return fail(r.error());
  }
  // The chaining key starts from the name's hash before the prologue is mixed in, so the prologue
  // affects `h` but not `ck`. Reversing these lines would break agreement with the peer.
  st->ck = st->h;
  if (auto r = st->mixHash(cfg.Prologue); !r) return fail(r.error());
  // Pre-message "<- s": the responder's static key.
  if (auto r = st->mixHash(cfg.Initiator ? Bytes(st->rs) : Bytes(st->s->Public)); !r) return fail(r.error());
  return HandshakeState(std::move(st));
}

// Fills the configuration from plain arguments and leaves `Ephemeral` unset, so a random one is
// drawn. The peer key's length is checked in NewHandshakeState; a responder passes an empty span.
Result<HandshakeState> Handshake(bool initiator, Pattern pattern, const std::optional<KeyPair>& key,
                                 std::span<const std::uint8_t> peer, std::string_view binding) {
  HandshakeConfig cfg;
  cfg.Initiator = initiator;
  cfg.pattern = pattern;
  cfg.Static = key;
  cfg.PeerStatic.assign(peer.begin(), peer.end());
  std::string prologue = Prologue(binding);
  cfg.Prologue.assign(prologue.begin(), prologue.end());
  return NewHandshakeState(std::move(cfg));
}

}  // namespace t31
