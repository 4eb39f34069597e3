/*
 * Picks the public key text: a configured key wins after trimming, and a blank one falls back to
 * the key compiled in as TY_UPDATE_PUBLIC_KEY.
 */
#include "ty/core/text.hpp"
#include "ty/update/verify.hpp"

#ifndef TY_UPDATE_PUBLIC_KEY
#define TY_UPDATE_PUBLIC_KEY ""
#endif

namespace ty::update {

std::string_view built_in_public_key() {
  return TY_UPDATE_PUBLIC_KEY;
}

std::string update_public_key(std::string_view configured_key_text) {
  const std::string_view trimmed = core::trim_white_space(configured_key_text);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(built_in_public_key());
}

}  // namespace ty::update
