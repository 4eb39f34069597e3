#pragma once
// End-to-end cryptography of a session: the ephemeral X25519 key of one end,
// the 32-byte session key (HKDF-SHA256 over the X25519 shared secret), and the
// sealing of one message with AES-256-GCM under associated data that binds it
// to its session, the role of the sealing end and its sequence number.
// Stateless; safe on any thread. Secrets are wiped when they are dropped.
//
//   auto mine = generate_ephemeral_key();
//   auto key = derive_session_key(mine, peer_public_hex, text_bytes(session_id));
//   auto sealed = seal_envelope(key->bytes(), session_id, "client", 7, plaintext);
//   auto plain = open_envelope(key->bytes(), session_id, "client", 7, *sealed);
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/time.hpp"
#include "ty/protocol/api/channel_bodies.hpp"

namespace ty::session {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxPlaintext = 350000;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

inline constexpr std::string_view kSessionKeyLabel = "tessary-e2e-v1";

enum class CryptoError : std::uint8_t {
  InvalidKey,         // "geçersiz anahtar": not 32 bytes of hex, or a low-order peer key
  DerivationFailed,   // "oturum anahtarı türetilemedi"
  MessageTooLong,     // "mesaj çok uzun"
  KeyRejected,        // "anahtar geçersiz": the cipher refused the session key
  SealFailed,         // "şifreleme başarısız"
  EnvelopeShort,      // "zarf kısa"
  AuthFailed,         // "şifre doğrulanamadı"
  InvalidNonce,       // "geçersiz nonce"
  InvalidCiphertext,  // "geçersiz şifreli metin"
};
std::string_view crypto_error_text(CryptoError error);

// 32 secret bytes that are overwritten with zeros when dropped or replaced.
// Move-only; clone() makes the one deliberate copy (a stream thread's link).
class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SecretKey32(SecretKey32&& other) noexcept;
  SecretKey32& operator=(SecretKey32&& other) noexcept;
  SecretKey32(const SecretKey32&) = delete;
  SecretKey32& operator=(const SecretKey32&) = delete;
  ~SecretKey32();

  SecretKey32 clone() const { return SecretKey32(bytes_); }
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  std::span<std::uint8_t, 32> mutable_bytes() { return bytes_; }
  void wipe();

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The session key shared by both directions of one session.
using SessionKey = SecretKey32;

// One end's X25519 key for one session. Move-only; the secret is wiped when
// the key is dropped. Never copied out, logged or stored.
class EphemeralKey {
 public:
  // From a given 32-byte scalar (the standard clamping is applied by X25519).
  static EphemeralKey from_secret(const std::array<std::uint8_t, 32>& secret);

  const std::string& public_hex() const { return public_hex_; }
  std::span<const std::uint8_t, 32> secret() const { return secret_.bytes(); }

 private:
  EphemeralKey() = default;
  std::string public_hex_;
  SecretKey32 secret_;
};

// A fresh key from the system's random source.
EphemeralKey generate_ephemeral_key();

// 32 bytes of hex, trimmed of white space, digits of either case.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, CryptoError> parse_public_key_hex(
    std::string_view text);

// X25519(own secret, peer key), then HKDF-SHA256 with `salt` and the info
// "tessary-e2e-v1". A peer key of low order (which would make an all-zero
// shared secret that any third party can compute) is refused as InvalidKey.
[[nodiscard]] std::expected<SessionKey, CryptoError> derive_session_key(
    const EphemeralKey& own, std::string_view peer_public_hex, std::span<const std::uint8_t> salt);

// The associated data of a message: "tessary-e2e-v1", the session id as held,
// the direction word of the sealing end and the sequence number in decimal,
// joined by line feeds.
std::string associated_data(std::string_view session_id, std::string_view direction,
                            std::uint64_t seq);

// Nonce (12 random bytes) + ciphertext + tag (16 bytes).
[[nodiscard]] std::expected<Bytes, CryptoError> seal_envelope(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view direction,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::expected<Bytes, CryptoError> open_envelope(std::span<const std::uint8_t> key,
                                                              std::string_view session_id,
                                                              std::string_view direction,
                                                              std::uint64_t seq,
                                                              std::span<const std::uint8_t> sealed);

// One sealed message as hex text (its JSON form is defined with the API bodies).
using WireEnvelope = ty::protocol::api::WireEnvelope;

[[nodiscard]] std::expected<WireEnvelope, CryptoError> seal_envelope_hex(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view direction,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::expected<Bytes, CryptoError> open_envelope_hex(std::span<const std::uint8_t> key,
                                                                  std::string_view session_id,
                                                                  std::string_view direction,
                                                                  const WireEnvelope& envelope);
// Nothing when the sealed bytes are shorter than 13.
[[nodiscard]] std::optional<WireEnvelope> split_sealed_hex(std::uint64_t seq,
                                                           std::span<const std::uint8_t> sealed);

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ty::session
