// Update manifests as the update check downloads them, and update keys as the
// configuration gives them: a manifest that reads has a signed text, and one that
// verifies under the fixed key carries that key's signature over exactly that text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixed_key.hpp"
#include "fuzz_check.hpp"
#include "ty/core/hex.hpp"
#include "ty/update/canonical_json.hpp"
#include "ty/update/manifest.hpp"
#include "ty/update/verify.hpp"

namespace update = ty::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key_hex =
      ty::core::encode_hex(ty::fuzz::fixed_signing_key().verifying_key());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)update::parse_public_key(text);
  auto manifest = update::parse_manifest(text);
  auto verified = update::verify_manifest(text, key_hex);
  if (!manifest) {
    TY_FUZZ_CHECK(!verified.has_value());
    return 0;
  }
  auto payload = update::signed_payload(*manifest);
  if (!verified) return 0;
  TY_FUZZ_CHECK(*verified == *manifest && payload.has_value());
  auto signature = ty::core::decode_hex(verified->signature_hex);
  TY_FUZZ_CHECK(signature.has_value());
  auto key = update::parse_public_key(key_hex);
  TY_FUZZ_CHECK(key.has_value());
  TY_FUZZ_CHECK(update::verify_ed25519(
      *key, std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()),
      *signature));
  return 0;
}
