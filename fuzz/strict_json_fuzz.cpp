// The strict JSON reader on any text: it never crashes, accepts only what the general
// JSON reader accepts too, and every typed read of what it accepted either succeeds or
// says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ty/core/strict_json.hpp"

namespace json = ty::core::json;

namespace {

void read_every_way(const json::Value& value, int depth) {
  (void)value.describe();
  (void)value.as<bool>();
  (void)value.as<std::string>();
  (void)value.as<std::uint8_t>();
  (void)value.as<std::int64_t>();
  (void)value.as<std::uint64_t>();
  (void)value.as<ty::core::u128>();
  (void)value.as<double>();
  (void)value.as<float>();
  (void)value.as<std::optional<std::int32_t>>();
  (void)value.as<std::vector<std::uint16_t>>();
  if (auto object = value.record("struct Pair", {"first", "second"})) {
    (void)object->required<std::string>("first");
    (void)object->optional<std::int16_t>("second");
    (void)object->nullable<std::vector<std::string>>("second");
    (void)object->reject_unknown({"first", "second"});
    (void)object->missing_field("third");
  }
  if (depth > 8) return;
  for (const auto& item : value.items()) read_every_way(item, depth + 1);
  for (const auto& member : value.members()) read_every_way(member.value, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text, {.max_depth = 32});
  if (!parsed) {
    TY_FUZZ_CHECK(!describe(parsed.error()).empty());
    return 0;
  }
  // Stricter than the general reader, never looser.
  TY_FUZZ_CHECK(nlohmann::json::accept(text));
  read_every_way(*parsed, 0);
  return 0;
}
