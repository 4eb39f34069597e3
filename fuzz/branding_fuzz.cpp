// The branding.json reader on any text: a record or a Branding error, and a record it
// accepts reads back the same from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "ty/core/branding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto branding = ty::core::parse_branding(text);
  if (!branding) {
    TY_FUZZ_CHECK(branding.error().kind() == ty::core::CoreError::Kind::Branding);
    return 0;
  }
  auto again = ty::core::parse_branding(ty::core::to_json(*branding).dump());
  TY_FUZZ_CHECK(again && *again == *branding);
  return 0;
}
