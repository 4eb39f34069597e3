#pragma once
// Strict JSON reading. Every piece of JSON that comes from outside the process
// (files, the API server, the peer, the user interface) is read through here,
// never with nlohmann::json::parse directly, which keeps the last of duplicate
// keys and truncates big integers without a word.
//
// parse() turns the text into a small tree of Value nodes; each node keeps its
// position and, for numbers, the number exactly as written, so that typed reads
// can check the range of any integer width (u8 ... u64, i8 ... i64, u128). It refuses:
//   - anything that is not JSON (nlohmann's grammar: no comments, valid UTF-8,
//     valid escapes), including a leading byte-order mark;
//   - a key that occurs twice in one object ("duplicate field `x`");
//   - anything but space, tab, CR or LF after the value ("trailing characters");
//   - nesting deeper than ParseOptions::max_depth ("recursion limit exceeded").
// Typed reads then refuse wrong types, null where it is not allowed, integers
// out of range, fractions or exponents where an integer is due, and missing
// required keys. Every error is an Error: its kind, its sentence and its
// position; describe() gives the text, ending in " at line L column C" where a
// position is known, in this style:
//   missing field `appName` at line 1 column 20
//   duplicate field `x` at line 3 column 5
//   invalid type: string "36", expected u8 at line 2 column 10
//   invalid value: integer `256`, expected u8 at line 2 column 11
//   trailing characters at line 1 column 4
//   EOF while parsing an object at line 1 column 1
//
// Lines and columns count from 1; a column counts bytes. A value's position is
// that of its last byte (the closing quote, brace or bracket, the last digit).
//
// Usage:
//
//   namespace json = ty::core::json;
//   std::expected<Branding, json::Error> parse_branding(std::string_view text) {
//     auto root = json::parse(text);
//     if (!root) return std::unexpected(root.error());
//     auto obj = root->object("struct Branding");
//     if (!obj) return std::unexpected(obj.error());
//     Branding b;
//     auto app_name = obj->required<std::string>("appName");     // missing, null, 5 -> error
//     if (!app_name) return std::unexpected(app_name.error());
//     b.app_name = *app_name;
//     auto logo = obj->optional<std::string>("logoText");  // absent -> nullopt, null -> error
//     if (!logo) return std::unexpected(logo.error());
//     b.logo_text = logo->value_or("TY");
//     auto colors = obj->required_object("colors", "struct BrandColors");
//     ...
//   }
//
//   auto phase = obj->required<std::uint8_t>("phase");           // 256, -1, 1.0, "36" refused
//   auto when = obj->required<ty::core::u128>("timestampUnixMs"); // full 128-bit range
//   auto names = obj->required<std::vector<std::string>>("names");
//   auto dest = obj->nullable<std::string>("dest_dir");          // absent or null -> nullopt
//   auto ok = obj->reject_unknown({"a", "b"});                   // when extra keys are errors
//   auto rec = value.record("struct Pair", {"first", "second"}); // an object, or ["x", 2]
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ty/core/time.hpp"  // u128

namespace ty::core::json {

struct Position {
  std::size_t line = 0;    // from 1; 0 when unknown
  std::size_t column = 0;  // from 1, in bytes
  bool operator==(const Position&) const = default;
};

// " at line L column C", or "" for an unknown position.
std::string position_suffix(Position position);

enum class ErrorKind : std::uint8_t {
  Syntax,              // not JSON: an early end, a bad escape or number, a missing `:` ...
  TrailingCharacters,  // something other than white space after the value
  DuplicateField,      // a key given twice in one object
  RecursionLimit,      // nested deeper than ParseOptions::max_depth
  InvalidType,         // a value of another type than the one expected
  InvalidValue,        // the right type but a value out of range or not allowed
  InvalidLength,       // an array form of a record with too many or too few items
  MissingField,        // a required key not given
  UnknownField,        // a key the reader does not know, where extra keys are errors
  UnknownVariant,      // a tag naming none of the known variants
  ReaderFailed,        // the reader itself stopped or failed
};

// A reading error. `message` is the sentence without its position
// ("missing field `appName`"); `position` is where it was found, line 0 when
// not known.
struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  Position position{};
  bool operator==(const Error&) const = default;
};

// The error's text: its message followed by position_suffix(position),
// e.g. "missing field `appName` at line 1 column 20".
[[nodiscard]] std::string describe(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

struct ParseOptions {
  // Objects and arrays nested deeper than this are refused.
  std::size_t max_depth = 128;
};

enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

struct Member;
class ObjectReader;

class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }
  Position position() const { return position_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }

  // Raw access; meaningful only for the matching kind.
  [[nodiscard]] bool boolean() const { return boolean_; }
  // A string's content, or a number's text as written ("-12", "1.5e3").
  const std::string& text() const { return text_; }
  // True for a number written without fraction or exponent.
  [[nodiscard]] bool is_integer_number() const;
  const std::vector<Value>& items() const { return items_; }
  // An object's members in document order (keys are unique).
  const std::vector<Member>& members() const { return members_; }

  // How the value is named in "invalid type" messages: `string "36"`,
  // "integer `256`", "floating point `1.5`", "boolean `true`", "null", "map",
  // "sequence". Long strings are shortened.
  std::string describe() const;

  // InvalidType: "invalid type: {describe()}, expected {expected}" at the value.
  [[nodiscard]] Error invalid_type(std::string_view expected) const;
  // InvalidValue: "invalid value: {describe()}, expected {expected}" at the value.
  [[nodiscard]] Error invalid_value(std::string_view expected) const;

  // Typed reads. T is one of: bool, std::string, any integer type (range
  // checked, named u8/u16/u32/u64/i8/.../i64 in errors), u128, double,
  // float, std::vector<U> of these, std::optional<U> (null -> nullopt).
  template <class T>
  [[nodiscard]] Result<T> as() const;

  // An object, as a reader; `expected` names it in the type error.
  [[nodiscard]] Result<ObjectReader> object(std::string_view expected = "a map") const;
  // An object whose fields may also be given as an array of their values in
  // the order of `fields` (the other accepted form of a record).
  [[nodiscard]] Result<ObjectReader> record(std::string_view expected,
                                            std::initializer_list<std::string_view> fields) const;
  [[nodiscard]] Result<ObjectReader> record(std::string_view expected,
                                            std::span<const std::string_view> fields) const;
  // An array's items.
  [[nodiscard]] Result<std::span<const Value>> array(
      std::string_view expected = "a sequence") const;

  // Building blocks of as<T>().
  [[nodiscard]] Result<bool> read_bool() const;
  [[nodiscard]] Result<std::string> read_string() const;
  // Integer in [min, max]; `name` is the type's name in errors ("u8").
  [[nodiscard]] Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max,
                                                 std::string_view name) const;
  [[nodiscard]] Result<u128> read_unsigned(u128 max, std::string_view name) const;
  // Any number, as the nearest double.
  [[nodiscard]] Result<double> read_double(std::string_view name = "f64") const;

 private:
  friend class TreeBuilder;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  Position position_{};
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Position key_position;
  Value value;
};

// Parses one JSON value that makes up the whole text (white space around it
// allowed).
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

// Reads the fields of one object (or of a record given as an array, see
// Value::record). Unknown keys are ignored unless reject_unknown is called.
// The reader refers to the Value it was made from, which must outlive it.
class ObjectReader {
 public:
  // `object` should be an object (Value::object() and Value::record() check
  // that); any other value reads as an object without members.
  explicit ObjectReader(const Value& object, std::vector<std::string> fields = {});

  // The value of `key`, nullptr when absent.
  const Value* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Present (null counts as present) or MissingField "missing field `key`".
  [[nodiscard]] Result<const Value*> required_value(std::string_view key) const;

  // Present and of type T.
  template <class T>
  [[nodiscard]] Result<T> required(std::string_view key) const {
    auto value = required_value(key);
    if (!value) return std::unexpected(std::move(value.error()));
    return (*value)->template as<T>();
  }
  [[nodiscard]] Result<std::string> required_string(std::string_view key) const {
    return required<std::string>(key);
  }

  // Absent -> nullopt; present -> must be of type T (null is refused).
  template <class T>
  [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const {
    const Value* value = find(key);
    if (value == nullptr) return std::optional<T>{};
    auto read = value->template as<T>();
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  }

  // Absent or null -> nullopt; otherwise must be of type T.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> nullable(std::string_view key) const {
    const Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = value->template as<T>();
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  }

  // Nested objects and arrays.
  [[nodiscard]] Result<ObjectReader> required_object(std::string_view key,
                                                     std::string_view expected = "a map") const;
  [[nodiscard]] Result<std::optional<ObjectReader>> optional_object(
      std::string_view key, std::string_view expected = "a map") const;
  [[nodiscard]] Result<std::span<const Value>> required_array(
      std::string_view key, std::string_view expected = "a sequence") const;

  // Fails with UnknownField "unknown field `k`, expected one of `a`, `b`" for
  // the first key (in document order) that is not in `known`.
  [[nodiscard]] Result<void> reject_unknown(std::initializer_list<std::string_view> known) const;
  [[nodiscard]] Result<void> reject_unknown(std::span<const std::string_view> known) const;

  // MissingField "missing field `key`" positioned at the end of this object;
  // for readers that check their required keys in an order of their own.
  [[nodiscard]] Error missing_field(std::string_view key) const;

  const Value& value() const { return *object_; }

 private:
  const Value* object_;
  // For a record given as an array: the field names in array order.
  std::vector<std::string> fields_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
}

}  // namespace detail

template <class T>
Result<T> Value::as() const {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string();
  } else if constexpr (std::is_same_v<T, u128>) {
    return read_unsigned(u128::max(), "u128");
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double("f64");
  } else if constexpr (std::is_same_v<T, float>) {
    auto read = read_double("f32");
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<float>(*read);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto read = read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto read = read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            detail::integer_name<T>());
    if (!read) return std::unexpected(std::move(read.error()));
    return static_cast<T>(*read);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (is_null()) return T{};
    auto read = as<typename T::value_type>();
    if (!read) return std::unexpected(std::move(read.error()));
    return T(std::move(*read));
  } else if constexpr (detail::IsVector<T>::value) {
    auto list = array();
    if (!list) return std::unexpected(std::move(list.error()));
    T out;
    out.reserve(list->size());
    for (const Value& item : *list) {
      auto read = item.template as<typename T::value_type>();
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "Value::as<T>: unsupported type");
  }
}

}  // namespace ty::core::json
