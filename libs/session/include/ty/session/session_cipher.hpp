#pragma once
// A session key prepared for the many messages of one channel: the AES key
// schedule is computed once per direction of work, the associated data is
// built in a buffer that is kept, and nonces come from a counter instead of
// the system's random source. The messages are those of seal_envelope and
// open_envelope, byte for byte; either side can open what the other sealed.
//
// Nonces: a random 4-byte field chosen when the cipher is made, then a 64-bit
// counter that starts at a random value and goes up by one per message. One
// cipher never repeats a nonce (it refuses to seal once the counter has gone
// all the way round); two ciphers under the same key (the two ends, or a link
// made again) would need the same random field and overlapping counter
// ranges, far less likely than two equal random 96-bit nonces.
//
// Safe on any thread: sealing and opening each take their own lock.
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ty/crypto/primitives.hpp"
#include "ty/session/e2e_crypto.hpp"

namespace ty::session {

class SessionCipher {
 public:
  // A key the cipher refuses leaves every call failing with KeyRejected.
  SessionCipher(std::span<const std::uint8_t, 32> key, std::string session_id);
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  // As seal_envelope: nonce, ciphertext, tag.
  [[nodiscard]] std::expected<Bytes, CryptoError> seal(
      std::string_view direction, std::uint64_t seq, std::span<const std::uint8_t> plaintext) const;
  // As open_envelope and open_envelope_hex.
  [[nodiscard]] std::expected<Bytes, CryptoError> open(std::string_view direction,
                                                       std::uint64_t seq,
                                                       std::span<const std::uint8_t> sealed) const;
  [[nodiscard]] std::expected<Bytes, CryptoError> open_hex(std::string_view direction,
                                                           const WireEnvelope& envelope) const;

  const std::string& session_id() const { return session_id_; }

 private:
  [[nodiscard]] std::expected<Bytes, CryptoError> open_parts(
      std::string_view direction, std::uint64_t seq,
      std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> body) const;

  struct Sealing {
    std::mutex mutex;
    std::optional<crypto::Aes256Gcm> gcm;
    std::string aad;
    std::array<std::uint8_t, 4> field{};
    std::uint64_t first = 0;  // the counter's start, to notice it going round
    std::uint64_t next = 0;
    bool exhausted = false;
  };
  struct Opening {
    std::mutex mutex;
    std::optional<crypto::Aes256Gcm> gcm;
    std::string aad;
  };

  std::string session_id_;
  mutable Sealing sealing_;
  mutable Opening opening_;
};

}  // namespace ty::session
