#include "request_digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "ty/core/hex.hpp"

namespace ty::server {
namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Looked up once: naming the algorithm on every digest makes OpenSSL search its
// providers each time.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

bool update(EVP_MD_CTX* context, std::string_view text) {
  return EVP_DigestUpdate(context, text.data(), text.size()) == 1;
}

}  // namespace

std::string request_digest_hex(std::string_view method, std::string_view path,
                               std::string_view body) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (!context || sha256() == nullptr || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1 ||
      !update(context.get(), method) || !update(context.get(), " ") ||
      !update(context.get(), path) || !update(context.get(), "\n") ||
      !update(context.get(), body) ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    // As the one-shot digest does: nothing sound can go on without SHA-256.
    std::abort();
  }
  return core::encode_hex(digest);
}

}  // namespace ty::server
