/*
 * Runs X25519, HKDF-SHA256 and AES-256-GCM through OpenSSL and returns failures to the caller,
 * except in x25519_public, which aborts. Smart pointers own the OpenSSL objects, so early returns
 * release them. The one-shot GCM functions build an Aes256Gcm for a single message; a caller with
 * many messages can keep one instead. Its context carries state from step to step, so the order
 * within a message is fixed: nonce, associated data, body, then tag.
 */
#include "ty/crypto/primitives.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ty::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Folds the bytes together without an early exit, so the running time does not show where the
// first non-zero byte stands. An empty span counts as all zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  return acc == 0;
}

}  // namespace

std::optional<Key32> x25519(std::span<const std::uint8_t, 32> scalar,
                            std::span<const std::uint8_t, 32> point) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  Key32 shared{};
  // Goes in as the room available and comes back as the bytes written; anything but 32 counts as
  // failure.
  std::size_t length = shared.size();
  // A low-order peer point gives zero whatever the scalar is, so such a result holds no secret
  // from this side.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size() ||
      all_zero(shared)) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::nullopt;
  }
  return shared;
}

Key32 x25519_public(std::span<const std::uint8_t, 32> scalar) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out{};
  std::size_t length = out.size();
  // Any 32 bytes are a valid X25519 scalar; a failure here is the library's.
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.data(), &length) != 1 ||
      length != out.size())
    std::abort();
  return out;
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array because the parameter builder takes char*; the size 0 given with it below
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers here but only reads through them.
  auto* salt_ptr = const_cast<std::uint8_t*>(salt.data());
  auto* ikm_ptr = const_cast<std::uint8_t*>(ikm.data());
  auto* info_ptr = const_cast<std::uint8_t*>(info.data());
  // An empty span may hold a null pointer. This gives OpenSSL a real address, while the length
  // passed stays 0, so the byte is not part of the input.
  static const std::uint8_t kEmpty[1] = {0};
  // No mode is set, so OpenSSL uses its default, extract followed by expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        salt.empty() ? const_cast<std::uint8_t*>(kEmpty) : salt_ptr,
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm_ptr, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        info.empty() ? const_cast<std::uint8_t*>(kEmpty) : info_ptr,
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, so the derivation refuses a length over
  // 8160; zero is refused here.
  if (length == 0 || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void Aes256Gcm::ContextFree::operator()(void* ctx) const {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));  // also wipes the key schedule
}

// Fixes cipher, key and direction once and leaves the nonce unset, for each message to supply.
// Failure to allocate the context is reported as KeyRejected too.
std::expected<Aes256Gcm, GcmFailure> Aes256Gcm::create(std::span<const std::uint8_t> key,
                                                       Direction direction) {
  if (key.size() != 32) return std::unexpected(GcmFailure::KeyRejected);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(GcmFailure::KeyRejected);
  const int set =
      direction == Direction::Seal
          ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
          : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (set != 1) return std::unexpected(GcmFailure::KeyRejected);
  // release() hands the context over without freeing it; from here ctx_ owns it.
  return Aes256Gcm(ctx.release(), direction);
}

// Encrypts one message and appends its tag: 5 bytes of plaintext need an `out` of 21, with
// ciphertext in bytes 0 to 4 and the tag in 5 to 20. Nonces are not checked for reuse, so the
// caller must give a different one for each message under the same key, or GCM loses both secrecy
// and authenticity.
std::expected<void, GcmFailure> Aes256Gcm::seal_into(std::span<const std::uint8_t, 12> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
  if (direction_ != Direction::Seal || out.size() != plaintext.size() + 16)
    return std::unexpected(GcmFailure::CipherFailed);
  // Only the nonce is set: the key schedule stays from create().
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  int written = 0;
  // A null output pointer marks the input as associated data: authenticated, but not encrypted or
  // written out. It has to come before the body.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(GcmFailure::CipherFailed);
    total = written;
  }
  // GCM works as a stream mode, so this adds no bytes, but it completes the tag, which can only be
  // fetched afterwards.
  if (EVP_EncryptFinal_ex(ctx, out.data() + total, &written) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  total += written;
  if (static_cast<std::size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  return {};
}

// Mirrors seal_into: 21 bytes of input give 5 of plaintext. Nonce and associated data must equal
// those used for sealing, or the tag does not match.
std::expected<void, GcmFailure> Aes256Gcm::open_into(
    std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> ciphertext_and_tag, std::span<std::uint8_t> out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_.get());
  // The minimum is tested first, because size() - 16 would wrap around for a shorter input.
  if (direction_ != Direction::Open || ciphertext_and_tag.size() < 16 ||
      out.size() != ciphertext_and_tag.size() - 16)
    return std::unexpected(GcmFailure::CipherFailed);
  const std::size_t body = out.size();
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  int written = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(GcmFailure::CipherFailed);
  int total = 0;
  if (body > 0) {
    // This writes plaintext before the tag has been checked, so `out` must not be used until the
    // final step succeeds.
    if (EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext_and_tag.data(),
                          static_cast<int>(body)) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(GcmFailure::CipherFailed);
    }
    total = written;
  }
  std::uint8_t tag[16];
  std::copy(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(body),
            ciphertext_and_tag.end(), tag);
  // The expected tag must be set before the final call, which does the comparison. A mismatch
  // wipes the plaintext already in `out`.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + total, &written) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(GcmFailure::CipherFailed);
  }
  return {};
}

std::expected<void, GcmFailure> aes256_gcm_seal_into(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t, 12> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
  auto gcm = Aes256Gcm::create(key, Aes256Gcm::Direction::Seal);
  if (!gcm) return std::unexpected(gcm.error());
  return gcm->seal_into(nonce, aad, plaintext, out);
}

std::expected<std::vector<std::uint8_t>, GcmFailure> aes256_gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  auto sealed = aes256_gcm_seal_into(key, nonce, aad, plaintext, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, GcmFailure> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag) {
  auto gcm = Aes256Gcm::create(key, Aes256Gcm::Direction::Open);
  if (!gcm) return std::unexpected(gcm.error());
  // Tested before the buffer is sized: with 15 bytes, size() - 16 would wrap to a huge length.
  if (ciphertext_and_tag.size() < 16) return std::unexpected(GcmFailure::CipherFailed);
  std::vector<std::uint8_t> out(ciphertext_and_tag.size() - 16);
  auto opened = gcm->open_into(nonce, aad, ciphertext_and_tag, out);
  if (!opened) return std::unexpected(opened.error());
  return out;
}

}  // namespace ty::crypto
