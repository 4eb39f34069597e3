/*
 * Agrees on a session key and uses it to seal and open messages. The own X25519 secret and the
 * peer's public key give a shared secret, which HKDF-SHA256 turns into a 32-byte key. Messages are
 * sealed with AES-256-GCM under a random nonce, and the session id, direction and sequence number
 * are bound in as associated data, so opening needs the same three values. The hex functions carry
 * the nonce and the ciphertext as separate fields, with the tag left at the end of the ciphertext.
 */
#include "ty/session/e2e_crypto.hpp"

#include <openssl/crypto.h>

#include "ty/crypto/primitives.hpp"
#include "ty/crypto/crypto.hpp"
#include "ty/core/hex.hpp"

namespace ty::session {
namespace prim = crypto;

std::string_view crypto_error_text(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidKey:
      return "geçersiz anahtar";
    case CryptoError::DerivationFailed:
      return "oturum anahtarı türetilemedi";
    case CryptoError::MessageTooLong:
      return "mesaj çok uzun";
    case CryptoError::KeyRejected:
      return "anahtar geçersiz";
    case CryptoError::SealFailed:
      return "şifreleme başarısız";
    case CryptoError::EnvelopeShort:
      return "zarf kısa";
    case CryptoError::AuthFailed:
      return "şifre doğrulanamadı";
    case CryptoError::InvalidNonce:
      return "geçersiz nonce";
    case CryptoError::InvalidCiphertext:
      return "geçersiz şifreli metin";
  }
  // Reached only by a value outside the listed cases. With no default label, compilers can warn
  // when a new error has no text.
  return "şifreleme başarısız";
}

// Copying the array leaves the key in the source as well, so the source is wiped at once.
SecretKey32::SecretKey32(SecretKey32&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
  // A self-move would otherwise wipe the key that is being kept.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SecretKey32::~SecretKey32() {
  wipe();
}

void SecretKey32::wipe() {
  // A plain memset just before destruction may be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

EphemeralKey EphemeralKey::from_secret(const std::array<std::uint8_t, 32>& secret) {
  EphemeralKey key;
  key.secret_ = SecretKey32(secret);
  key.public_hex_ = core::encode_hex(prim::x25519_public(key.secret_.bytes()));
  return key;
}

EphemeralKey generate_ephemeral_key() {
  SecretKey32 secret;
  ty::crypto::fill_random(secret.mutable_bytes());
  std::array<std::uint8_t, 32> scratch{};
  std::copy(secret.bytes().begin(), secret.bytes().end(), scratch.begin());
  // from_secret takes a plain array, which does not wipe itself as SecretKey32 does, so scratch is
  // cleared by hand afterwards.
  EphemeralKey key = EphemeralKey::from_secret(scratch);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return key;
}

// Checks only that the text decodes to 32 bytes, which is 64 hex digits. A key of the right length
// can still be refused by the x25519 call in derive_session_key.
std::expected<std::array<std::uint8_t, 32>, CryptoError> parse_public_key_hex(
    std::string_view text) {
  auto bytes = core::decode_hex_trimmed(text);
  if (!bytes || bytes->size() != 32) return std::unexpected(CryptoError::InvalidKey);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Both sides arrive at the same key only when they pass the same salt, since the salt and the
// label both go into the derivation.
std::expected<SessionKey, CryptoError> derive_session_key(const EphemeralKey& own,
                                                          std::string_view peer_public_hex,
                                                          std::span<const std::uint8_t> salt) {
  auto peer = parse_public_key_hex(peer_public_hex);
  if (!peer) return std::unexpected(peer.error());
  auto shared = prim::x25519(own.secret(), *peer);
  if (!shared) return std::unexpected(CryptoError::InvalidKey);
  auto okm = prim::hkdf_sha256(salt, *shared, text_bytes(kSessionKeyLabel), 32);
  // Wiped before the check on okm, so the shared secret is cleared when the derivation fails too.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!okm) return std::unexpected(CryptoError::DerivationFailed);
  SessionKey key;
  std::copy(okm->begin(), okm->end(), key.mutable_bytes().begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return key;
}

// Joins the label, session id, direction and number with newlines. For session "s1", direction "d"
// and number 7, the label is followed by the lines s1, d and 7, with no newline at the end.
// Sealing and opening must produce the same bytes, or the tag check fails.
std::string associated_data(std::string_view session_id, std::string_view direction,
                            std::uint64_t seq) {
  std::string aad;
  // The 24 covers three newlines and the up to 20 digits of a 64-bit number.
  aad.reserve(kSessionKeyLabel.size() + session_id.size() + direction.size() + 24);
  aad.append(kSessionKeyLabel);
  aad.push_back('\n');
  aad.append(session_id);
  aad.push_back('\n');
  aad.append(direction);
  aad.push_back('\n');
  aad.append(std::to_string(seq));
  return aad;
}

namespace {

// A rejected key is reported as such for both sealing and opening; other failures become the error
// the caller names.
CryptoError from_gcm(prim::GcmFailure failure, CryptoError otherwise) {
  return failure == prim::GcmFailure::KeyRejected ? CryptoError::KeyRejected : otherwise;
}

// Opens ciphertext-and-tag under the nonce; the sealed message split in two.
std::expected<Bytes, CryptoError> open_parts(std::span<const std::uint8_t> key,
                                             std::string_view session_id,
                                             std::string_view direction, std::uint64_t seq,
                                             std::span<const std::uint8_t, kNonceSize> nonce,
                                             std::span<const std::uint8_t> body) {
  if (key.size() != 32) return std::unexpected(CryptoError::KeyRejected);
  const std::string aad = associated_data(session_id, direction, seq);
  auto plain = prim::aes256_gcm_open(key, nonce, text_bytes(aad), body);
  if (!plain) return std::unexpected(from_gcm(plain.error(), CryptoError::AuthFailed));
  return std::move(*plain);
}

}  // namespace

std::expected<Bytes, CryptoError> seal_envelope(std::span<const std::uint8_t> key,
                                                std::string_view session_id,
                                                std::string_view direction, std::uint64_t seq,
                                                std::span<const std::uint8_t> plaintext) {
  // Both checks come before the buffer is allocated and random bytes are drawn.
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::MessageTooLong);
  if (key.size() != 32) return std::unexpected(CryptoError::KeyRejected);
  // One buffer of the exact size: nonce, then ciphertext and tag written in place.
  Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
  std::span<std::uint8_t> all(sealed);
  // Each message needs its own nonce, because using one twice under the same key breaks GCM.
  ty::crypto::fill_random(all.first(kNonceSize));
  const std::string aad = associated_data(session_id, direction, seq);
  auto done = prim::aes256_gcm_seal_into(key, all.first<kNonceSize>(), text_bytes(aad), plaintext,
                                         all.subspan(kNonceSize));
  if (!done) return std::unexpected(from_gcm(done.error(), CryptoError::SealFailed));
  return sealed;
}

std::expected<Bytes, CryptoError> open_envelope(std::span<const std::uint8_t> key,
                                                std::string_view session_id,
                                                std::string_view direction, std::uint64_t seq,
                                                std::span<const std::uint8_t> sealed) {
  // Asks for only one byte after the nonce. A body too short to hold a tag is left to the GCM
  // call.
  if (sealed.size() < kNonceSize + 1) return std::unexpected(CryptoError::EnvelopeShort);
  return open_parts(key, session_id, direction, seq, sealed.first<kNonceSize>(),
                    sealed.subspan(kNonceSize));
}

// Cuts the sealed bytes at the end of the nonce. The number is copied into the envelope as given,
// so it has to be the one used for sealing.
std::optional<WireEnvelope> split_sealed_hex(std::uint64_t seq,
                                             std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceSize + 1) return std::nullopt;
  return WireEnvelope{seq, core::encode_hex(sealed.first(kNonceSize)),
                      core::encode_hex(sealed.subspan(kNonceSize))};
}

std::expected<WireEnvelope, CryptoError> seal_envelope_hex(
    std::span<const std::uint8_t> key, std::string_view session_id, std::string_view direction,
    std::uint64_t seq, std::span<const std::uint8_t> plaintext) {
  auto sealed = seal_envelope(key, session_id, direction, seq, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  auto envelope = split_sealed_hex(seq, *sealed);
  if (!envelope) return std::unexpected(CryptoError::SealFailed);
  return std::move(*envelope);
}

// Decodes the two fields and opens them without joining them again. The sequence number is taken
// from the envelope, so if it was altered on the way, the associated data differs and the result
// is AuthFailed.
std::expected<Bytes, CryptoError> open_envelope_hex(std::span<const std::uint8_t> key,
                                                    std::string_view session_id,
                                                    std::string_view direction,
                                                    const WireEnvelope& envelope) {
  auto nonce = core::decode_hex_trimmed(envelope.nonce_hex);
  if (!nonce || nonce->size() != kNonceSize) return std::unexpected(CryptoError::InvalidNonce);
  auto body = core::decode_hex_trimmed(envelope.ciphertext_hex);
  if (!body) return std::unexpected(CryptoError::InvalidCiphertext);
  // As if the two parts had been joined: an empty ciphertext makes a message too short.
  if (body->empty()) return std::unexpected(CryptoError::EnvelopeShort);
  // The fixed-size span relies on the nonce length check above.
  return open_parts(key, session_id, direction, envelope.seq,
                    std::span<const std::uint8_t, kNonceSize>(nonce->data(), kNonceSize), *body);
}

}  // namespace ty::session
