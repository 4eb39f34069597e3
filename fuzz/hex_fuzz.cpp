// Hex decoding on any text: decoded bytes written back give the text in lower case,
// and the fixed-size and trimming forms agree with the plain one.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "ty/core/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = ty::core::decode_hex(text);
  if (bytes) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TY_FUZZ_CHECK(ty::core::encode_hex(*bytes) == lower);
    TY_FUZZ_CHECK(bytes->size() * 2 == text.size());
  } else {
    TY_FUZZ_CHECK(!describe(bytes.error()).empty());
  }
  auto fixed = ty::core::decode_hex_array<16>(text);
  TY_FUZZ_CHECK(fixed.has_value() == (bytes && bytes->size() == 16));
  auto trimmed = ty::core::decode_hex_trimmed(text);
  // Text that decodes as it stands has no white space to trim.
  if (bytes) TY_FUZZ_CHECK(trimmed && *trimmed == *bytes);
  return 0;
}
