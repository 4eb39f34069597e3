/*
 * Cuts the text before trimming, so no cut leaves trailing white space.
 */
#include "presence_body.hpp"

#include "ty/core/text.hpp"

namespace ty::server {

std::string clean_free_text(std::string_view text, std::size_t limit) {
  return std::string(core::trim_white_space(core::clean_chars(text, limit)));
}

}  // namespace ty::server
