/*
 * Computes a SHA-256 digest piece by piece in an OpenSSL context that the object owns, taking the
 * bytes in the order they are passed to update.
 */
#include "ty/desktop/files/sha256_stream.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "ty/core/hex.hpp"

namespace ty::desktop::files {

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  // A finalised context takes no more data until it is initialised again; this readies it for a
  // new digest.
  EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  return core::encode_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace ty::desktop::files
