// The app.toml reader on any text: a configuration or a Config error with a text,
// never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "ty/core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ty::core::parse_config(text);
  if (!config) {
    TY_FUZZ_CHECK(config.error().kind() == ty::core::CoreError::Kind::Config);
    TY_FUZZ_CHECK(!ty::core::to_string(config.error()).empty());
  }
  return 0;
}
