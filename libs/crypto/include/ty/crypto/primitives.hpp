#pragma once
// The three primitives under the session cryptography, on raw inputs. Kept out
// of the public header: outside code seals only through seal_envelope, which
// always draws a fresh nonce.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ty::crypto {

using Key32 = std::array<std::uint8_t, 32>;

// X25519 of a scalar and a u-coordinate; nothing when the library refuses
// (including a low-order point that yields an all-zero result).
std::optional<Key32> x25519(std::span<const std::uint8_t, 32> scalar,
                            std::span<const std::uint8_t, 32> point);
Key32 x25519_public(std::span<const std::uint8_t, 32> scalar);

// HKDF-SHA256 extract-and-expand; nothing when the expansion is refused.
std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length);

enum class GcmFailure : std::uint8_t { KeyRejected, CipherFailed };

// Writes the ciphertext followed by the 16-byte tag into `out`, which holds
// exactly plaintext.size() + 16 bytes.
std::expected<void, GcmFailure> aes256_gcm_seal_into(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out);
// The same into a new buffer.
std::expected<std::vector<std::uint8_t>, GcmFailure> aes256_gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// `ciphertext_and_tag` shorter than the tag, or a tag that does not match,
// gives CipherFailed.
std::expected<std::vector<std::uint8_t>, GcmFailure> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag);

// One AES-256-GCM key prepared for many messages: the key schedule is computed
// once, each message only sets its nonce. Not safe for concurrent use; the
// owner serialises the calls. Move-only; the context is wiped when dropped.
class Aes256Gcm {
 public:
  enum class Direction : std::uint8_t { Seal, Open };

  // KeyRejected for a key that is not 32 bytes or that the library refuses.
  static std::expected<Aes256Gcm, GcmFailure> create(std::span<const std::uint8_t> key,
                                                     Direction direction);

  // As aes256_gcm_seal_into; only on a Seal context.
  std::expected<void, GcmFailure> seal_into(std::span<const std::uint8_t, 12> nonce,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<std::uint8_t> out);
  // Writes the plaintext into `out`, which holds exactly
  // ciphertext_and_tag.size() - 16 bytes; on CipherFailed `out` is wiped.
  // Only on an Open context.
  std::expected<void, GcmFailure> open_into(std::span<const std::uint8_t, 12> nonce,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> ciphertext_and_tag,
                                            std::span<std::uint8_t> out);

 private:
  struct ContextFree {
    void operator()(void* ctx) const;
  };
  Aes256Gcm(void* ctx, Direction direction) : ctx_(ctx), direction_(direction) {}

  std::unique_ptr<void, ContextFree> ctx_;
  Direction direction_;
};

}  // namespace ty::crypto
