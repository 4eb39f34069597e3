#pragma once
// A compact JSON writer for the records the interface receives: keys in the
// order the caller writes them, no white space, absent values as null,
// 128-bit integers as plain digits and floats in their shortest form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ty/core/time.hpp"  // u128

namespace ty::desktop::app {

class JsonWriter {
 public:
  // Objects and arrays; commas between members and items are added here.
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the current object.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  // A quoted string with the standard escapes; bytes that are not valid
  // UTF-8 become U+FFFD so that the text stays readable JSON.
  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& number(core::u128 value);
  // Shortest text that reads back as the same float; a whole value keeps
  // ".0" (100.0); NaN and the infinities are written as null.
  JsonWriter& number(float value);
  JsonWriter& number(double value);
  // A JSON text written elsewhere, taken as one value.
  JsonWriter& raw(std::string_view json_text);

  // Unsigned and signed integers of every width.
  JsonWriter& number(std::uint32_t value) { return number(std::uint64_t{value}); }
  JsonWriter& number(std::uint8_t value) { return number(std::uint64_t{value}); }
  JsonWriter& number(std::int32_t value) { return number(std::int64_t{value}); }

  // The value, or null when absent.
  template <class T>
  JsonWriter& optional(const std::optional<T>& value) {
    if (!value) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      return string(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
      return boolean(*value);
    } else {
      return number(*value);
    }
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // True right after an opening bracket or a key: no comma before the value.
  bool fresh_ = true;
};

// The pieces on their own, for writers that build text by hand.
void append_json_string(std::string& out, std::string_view text);
void append_json_float(std::string& out, float value);
void append_json_double(std::string& out, double value);

}  // namespace ty::desktop::app
