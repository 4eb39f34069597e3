/*
 * Seals and opens one session's messages with AES-256-GCM, binding each to the session id, the
 * direction and the sequence number through the associated data. Sealing and opening have separate
 * contexts, each with its own mutex and reusable buffer, so neither waits for the other. A sealed
 * message is the nonce followed by the GCM output; open() splits that layout, open_hex() takes the
 * same two pieces from an envelope, and both finish in open_parts().
 */
#include "ty/session/session_cipher.hpp"

#include <algorithm>
#include <charconv>

#include "ty/core/hex.hpp"
#include "ty/crypto/crypto.hpp"

namespace ty::session {
namespace {

// associated_data() written into a buffer that keeps its capacity.
std::span<const std::uint8_t> build_aad(std::string& out, std::string_view session_id,
                                        std::string_view direction, std::uint64_t seq) {
  // The returned span points into this buffer, so the caller must hold the mutex that guards it
  // until the GCM call has finished.
  out.clear();
  out.append(kSessionKeyLabel);
  out.push_back('\n');
  out.append(session_id);
  out.push_back('\n');
  out.append(direction);
  out.push_back('\n');
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out
  // of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
  out.append(digits, end);
  return text_bytes(out);
}

CryptoError from_gcm(crypto::GcmFailure failure, CryptoError otherwise) {
  return failure == crypto::GcmFailure::KeyRejected ? CryptoError::KeyRejected : otherwise;
}

}  // namespace

SessionCipher::SessionCipher(std::span<const std::uint8_t, 32> key, std::string session_id)
    : session_id_(std::move(session_id)) {
  using Direction = crypto::Aes256Gcm::Direction;
  // A context that cannot be created stays empty, and seal() or open_parts() then reports
  // KeyRejected.
  if (auto gcm = crypto::Aes256Gcm::create(key, Direction::Seal)) sealing_.gcm = std::move(*gcm);
  if (auto gcm = crypto::Aes256Gcm::create(key, Direction::Open)) opening_.gcm = std::move(*gcm);
  std::array<std::uint8_t, 12> start{};
  crypto::fill_random(start);
  // The first 4 random bytes become the fixed part of each nonce, the other 8 the counter's start,
  // high byte first. Trailing bytes 00 00 00 00 00 00 01 02 start it at 258.
  std::copy_n(start.begin(), 4, sealing_.field.begin());
  for (std::size_t i = 4; i < start.size(); ++i) sealing_.first = sealing_.first << 8 | start[i];
  sealing_.next = sealing_.first;
}

std::expected<Bytes, CryptoError> SessionCipher::seal(
    std::string_view direction, std::uint64_t seq, std::span<const std::uint8_t> plaintext) const {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::MessageTooLong);
  // The contexts are set only by the constructor.
  if (!sealing_.gcm) return std::unexpected(CryptoError::KeyRejected);
  Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
  std::span<std::uint8_t> all(sealed);
  std::lock_guard lock(sealing_.mutex);
  if (sealing_.exhausted) return std::unexpected(CryptoError::SealFailed);
  std::copy(sealing_.field.begin(), sealing_.field.end(), all.begin());
  // The counter advances under the lock, and even if sealing then fails, because repeating a nonce
  // under one key breaks GCM. It may wrap past zero; once it is back at its first value, the
  // current message is still sealed and later ones are refused.
  const std::uint64_t counter = sealing_.next++;
  for (std::size_t i = 0; i < 8; ++i)
    all[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  if (sealing_.next == sealing_.first) sealing_.exhausted = true;
  const auto aad = build_aad(sealing_.aad, session_id_, direction, seq);
  auto done =
      sealing_.gcm->seal_into(all.first<kNonceSize>(), aad, plaintext, all.subspan(kNonceSize));
  if (!done) return std::unexpected(from_gcm(done.error(), CryptoError::SealFailed));
  return sealed;
}

std::expected<Bytes, CryptoError> SessionCipher::open_parts(
    std::string_view direction, std::uint64_t seq, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> body) const {
  if (!opening_.gcm) return std::unexpected(CryptoError::KeyRejected);
  // Keeps the subtraction below from wrapping around. A body of exactly kTagSize bytes is valid
  // and opens to an empty message.
  if (body.size() < kTagSize) return std::unexpected(CryptoError::AuthFailed);
  Bytes plain(body.size() - kTagSize);
  std::lock_guard lock(opening_.mutex);
  const auto aad = build_aad(opening_.aad, session_id_, direction, seq);
  auto done = opening_.gcm->open_into(nonce, aad, body, plain);
  if (!done) return std::unexpected(from_gcm(done.error(), CryptoError::AuthFailed));
  return plain;
}

std::expected<Bytes, CryptoError> SessionCipher::open(std::string_view direction, std::uint64_t seq,
                                                      std::span<const std::uint8_t> sealed) const {
  // Asks for just one byte after the nonce; a body that is present but shorter than the tag
  // becomes AuthFailed in open_parts().
  if (sealed.size() < kNonceSize + 1) return std::unexpected(CryptoError::EnvelopeShort);
  return open_parts(direction, seq, sealed.first<kNonceSize>(), sealed.subspan(kNonceSize));
}

std::expected<Bytes, CryptoError> SessionCipher::open_hex(std::string_view direction,
                                                          const WireEnvelope& envelope) const {
  auto nonce = core::decode_hex_trimmed(envelope.nonce_hex);
  // The size check is also the precondition of the fixed-size span built from this pointer below.
  if (!nonce || nonce->size() != kNonceSize) return std::unexpected(CryptoError::InvalidNonce);
  auto body = core::decode_hex_trimmed(envelope.ciphertext_hex);
  if (!body) return std::unexpected(CryptoError::InvalidCiphertext);
  if (body->empty()) return std::unexpected(CryptoError::EnvelopeShort);
  return open_parts(direction, envelope.seq,
                    std::span<const std::uint8_t, kNonceSize>(nonce->data(), kNonceSize), *body);
}

}  // namespace ty::session
