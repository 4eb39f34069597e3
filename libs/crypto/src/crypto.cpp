/*
 * Turns OpenSSL's status codes into two outcomes: calls that produce a value end the process on
 * failure, since their return types have no room for an error, while verification answers false. A
 * signing key is built from its seed, which yields both the OpenSSL key that sign uses and the
 * public key for verifiers. Seeds and secret buffers are overwritten when their owner is dropped,
 * and a moved-from key has its seed wiped at once. The text overloads only view characters as
 * bytes and forward.
 */
#include "ty/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace ty::crypto {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void zeroize(std::span<std::uint8_t> buffer) {
  // Writes through a volatile pointer count as observable, so they stay even when the buffer is
  // never read again.
  volatile std::uint8_t* p = buffer.data();
  for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
}

void zeroize32(Key32& buffer) {
  zeroize(buffer);
}

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("random source failed");
}

Key32 random_key32() {
  Key32 key{};
  fill_random(key);
  return key;
}

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    fatal("sha-256 failed");
  }
  return digest;
}

Digest32 sha256(std::string_view data) {
  return sha256(as_bytes(data));
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // The old secret is wiped first: the move may free its allocation, and then nothing could reach
  // it. Self-assignment is skipped, as it would wipe the value being kept.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() {
  // Capacity, not size: bytes past the end can remain from a longer earlier content.
  if (bytes_.capacity() != 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

void SigningKey::PkeyDeleter::operator()(void* pkey) const {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey));
}

SigningKey SigningKey::from_seed(const Key32& seed) {
  SigningKey key;
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) fatal("signature operation failed");
  key.pkey_.reset(pkey);
  std::size_t length = key.verifying_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, key.verifying_key_.data(), &length) != 1 ||
      length != key.verifying_key_.size()) {
    fatal("signature operation failed");
  }
  key.seed_ = seed;
  return key;
}

// Moving an array copies it, so the source seed has to be wiped by hand. The source also loses its
// pkey_, and calling sign on it ends the process.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), verifying_key_(other.verifying_key_), pkey_(std::move(other.pkey_)) {
  zeroize32(other.seed_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    verifying_key_ = other.verifying_key_;
    pkey_ = std::move(other.pkey_);
    zeroize32(other.seed_);
  }
  return *this;
}

SigningKey::~SigningKey() {
  zeroize32(seed_);
}

Signature64 SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature64 signature{};
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call.
  if (!ctx || !pkey_ ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                         static_cast<EVP_PKEY*>(pkey_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    fatal("signature operation failed");
  }
  return signature;
}

Signature64 SigningKey::sign(std::string_view message) const {
  return sign(as_bytes(message));
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error; comparing
  // with 1 keeps errors from counting as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  return ed25519_verify(public_key, as_bytes(message), signature);
}

}  // namespace ty::crypto
