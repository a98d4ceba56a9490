#pragma once
// Noise Protocol Framework handshakes NK and IK with 25519, ChaChaPoly and SHA256, on OpenSSL.
//
// A handshake state belongs to one API call or relay. When both handshake messages have been
// written/read, Split() yields the two transport cipher states. A cipher state encrypts or
// decrypts one message at a time into a caller-given buffer and refuses (with an error, never a
// wrap-around) once its nonce counter reaches 2^64-1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace t31 {

inline constexpr std::size_t KeySize = 32;          // X25519 keys, ChaChaPoly keys, SHA-256 hashes
inline constexpr std::size_t TagSize = 16;          // Poly1305 tag added to every ciphertext
inline constexpr std::size_t MaxNoiseMessage = 65535;  // largest Noise message on the wire

using Key = std::array<std::uint8_t, KeySize>;

// An X25519 key pair. The private half is cleansed when the pair is destroyed.
struct KeyPair {
  Key Private{};
  Key Public{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A key pair from the standard Base64 (padded) text of a 32-byte private key; the public key is
// derived with X25519. Fails with the Base64 decoder's error or "invalid key length N".
Result<KeyPair> ParseKey(std::string_view encoded);

// The key pair of a 32-byte private key (any length other than 32 is an error).
Result<KeyPair> KeyPairFromPrivate(std::span<const std::uint8_t> privateKey);

// A fresh key pair from the secure random source.
Result<KeyPair> GenerateKeyPair();

enum class Pattern { NK, IK };

// The cipher suite: DH 25519, cipher ChaChaPoly, hash SHA256.
struct CipherSuite {
  std::string_view DH = "25519";
  std::string_view Cipher = "ChaChaPoly";
  std::string_view Hash = "SHA256";

  // "Noise_NK_25519_ChaChaPoly_SHA256" or "Noise_IK_25519_ChaChaPoly_SHA256".
  std::string ProtocolName(Pattern p) const;
};
inline constexpr CipherSuite Suite{};

// The handshake prologue: "T31/1|" followed directly by `binding` ("api", "tunnel/42").
std::string Prologue(std::string_view binding);

// One direction of ChaChaPoly with a 64-bit nonce counter. Move-only; keeps one OpenSSL cipher
// context for its whole life.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  bool HasKey() const { return hasKey_; }
  std::uint64_t Nonce() const { return nonce_; }
  // Sets the nonce counter (the Noise SetNonce operation; tests use it to reach the end).
  void SetNonce(std::uint64_t n) { nonce_ = n; }

  // Encrypts `plaintext` with associated data `ad` into `out`, which must hold at least
  // plaintext.size() + TagSize bytes (it may start at plaintext.data(): in place). Returns the
  // ciphertext length. A state without a key refuses (it never passes plaintext through).
  Result<std::size_t> Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                              std::span<std::uint8_t> out);
  // Decrypts into `out` (at least ciphertext.size() - TagSize bytes, may be in place). Returns the
  // plaintext length. On failure the nonce is unchanged and `out` holds no plaintext.
  Result<std::size_t> Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                              std::span<std::uint8_t> out);

  // Convenience forms that allocate the result.
  Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

  // Sets a new key and resets the nonce to 0.
  Status InitializeKey(std::span<const std::uint8_t, KeySize> key);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Key key_{};
  std::uint64_t nonce_ = 0;
  bool hasKey_ = false;
};

// The transport cipher states of a finished handshake, from this side's point of view.
struct TransportCiphers {
  CipherState TX;  // encrypts what this side sends
  CipherState RX;  // decrypts what this side receives
};

// Everything a handshake state is built from. Production code calls Handshake(); the fields
// `Prologue` and `Ephemeral` exist for tests that replay fixed vectors.
struct HandshakeConfig {
  bool Initiator = true;
  Pattern pattern = Pattern::NK;
  std::optional<KeyPair> Static;          // local static key pair (IK initiator, every responder)
  std::vector<std::uint8_t> PeerStatic;   // remote static public key (initiators)
  std::vector<std::uint8_t> Prologue;     // raw prologue bytes
  std::optional<KeyPair> Ephemeral;       // fixed ephemeral key pair; fresh random when empty
};

class HandshakeState {
 public:
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // Writes the next handshake message carrying `payload`. Fails when it is not this side's turn,
  // the handshake is finished or broken, or the message would exceed MaxNoiseMessage.
  Result<std::vector<std::uint8_t>> WriteMessage(std::span<const std::uint8_t> payload);
  // Reads the next handshake message and returns its payload. Any failure (truncated or altered
  // message, wrong turn) breaks the state: later calls fail too.
  Result<std::vector<std::uint8_t>> ReadMessage(std::span<const std::uint8_t> message);

  // True once both messages of the pattern have been processed.
  bool Finished() const;
  bool Initiator() const;
  // The handshake hash h (final once Finished()).
  std::span<const std::uint8_t, KeySize> HandshakeHash() const;
  // The peer's static public key: the pinned key on an initiator; on an IK responder the key the
  // initiator sent (empty before message 1 is read; always empty on an NK responder).
  std::span<const std::uint8_t> PeerStatic() const;
  // The transport cipher states; only once Finished(), and only once.
  Result<TransportCiphers> Split();

  struct State;  // implementation detail

 private:
  explicit HandshakeState(std::unique_ptr<State> s);
  friend Result<HandshakeState> NewHandshakeState(HandshakeConfig cfg);
  std::unique_ptr<State> s_;
};

// Builds a handshake state with the suite, pattern and role given, the prologue
// Prologue(binding), `key` as the local static key pair (nullopt for an NK initiator), `peer` as
// the remote static public key (the pinned server key; empty for a responder) and fresh
// ephemeral keys from the secure random source. Fails when the configuration is refused (a
// missing key, a peer key that is not 32 bytes).
Result<HandshakeState> Handshake(bool initiator, Pattern pattern, const std::optional<KeyPair>& key,
                                 std::span<const std::uint8_t> peer, std::string_view binding);

// Builds a handshake state from an explicit configuration (raw prologue, optional fixed
// ephemeral key). For tests and vectors; production code uses Handshake().
Result<HandshakeState> NewHandshakeState(HandshakeConfig cfg);

}  // namespace t31
