#pragma once
// The small cryptographic toolbox of the identity: random bytes, SHA-256,
// Ed25519 signing and verification, and buffers that are
// wiped when they are dropped. OpenSSL does the work underneath.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/core/hex.hpp"

namespace ty::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;
using Digest32 = std::array<std::uint8_t, 32>;

// Overwrites the 32 bytes with zeros in a way the compiler cannot drop.
void zeroize32(Key32& buffer);
// The same for any span of bytes.
void zeroize(std::span<std::uint8_t> buffer);

// Bytes from the operating system's random source; a failure of that source
// ends the process, since nothing secure can go on without it.
void fill_random(std::span<std::uint8_t> out);
Key32 random_key32();

Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 sha256(std::string_view data);

// Lower-case hex text, two digits per byte, high nibble first.
using core::encode_hex;

// A byte buffer for secrets: wiped over its whole allocation when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// An Ed25519 key pair made from a 32-byte seed (RFC 8032's private key).
// Move-only; the seed is wiped when the key is dropped.
class SigningKey {
 public:
  static SigningKey from_seed(const Key32& seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const Key32& verifying_key() const { return verifying_key_; }
  // Signs the bytes as given. A signer failure ends the process with
  // "signature operation failed"; it does not happen with a valid key.
  Signature64 sign(std::span<const std::uint8_t> message) const;
  Signature64 sign(std::string_view message) const;
  // A copy of the seed for storing it protected; the caller wipes it.
  Key32 seed_copy() const { return seed_; }

 private:
  struct PkeyDeleter {
    void operator()(void* pkey) const;
  };
  SigningKey() = default;

  Key32 seed_{};
  Key32 verifying_key_{};
  std::unique_ptr<void, PkeyDeleter> pkey_;
};

// Checks an Ed25519 signature of the message under the 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

}  // namespace ty::crypto
