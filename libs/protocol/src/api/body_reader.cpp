/*
 * Reads typed members out of already parsed JSON, giving the value or a BodyError with its kind,
 * the member's name and the JSON reader's own description. A caller opens the body with
 * body_object, then hands single values to the read functions, which test the JSON type first and
 * the content after it, so that WrongType stays apart from BadValue and OutOfRange. Failures come
 * back as results and travel up unchanged, as read_permission_flags does with those of
 * read_boolean.
 */
#include "ty/protocol/api/body_reader.hpp"

#include <algorithm>

namespace ty::protocol::api {

std::string_view body_error_name(BodyErrorKind kind) {
  switch (kind) {
    case BodyErrorKind::NotJson:
      return "NotJson";
    case BodyErrorKind::NotObject:
      return "NotObject";
    case BodyErrorKind::Missing:
      return "Missing";
    case BodyErrorKind::WrongType:
      return "WrongType";
    case BodyErrorKind::OutOfRange:
      return "OutOfRange";
    case BodyErrorKind::BadValue:
      return "BadValue";
  }
  return "NotJson";
}

namespace detail {

namespace {

// The length must match exactly and upper-case digits fail: with `digits` 4, "00ff" passes while
// "00FF" and "0ff" do not.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

BodyError body_error(BodyErrorKind kind, std::string_view member,
                     const core::json::Error& reading) {
  return BodyError{kind, member, core::json::describe(reading)};
}

// Only builds the error; testing the value for null is left to the caller.
BodyError null_refused(const Value& value, std::string_view member) {
  return body_error(BodyErrorKind::WrongType, member, value.invalid_type("a value"));
}

std::expected<ObjectReader, BodyError> body_object(const Value& value,
                                                   std::span<const std::string_view> array_names) {
  // Without array names only value.object() decides; with them value.record() does. A failure of
  // either is NotObject with an empty member name.
  auto object = array_names.empty() ? value.object() : value.record("a map", array_names);
  if (!object) return std::unexpected(body_error(BodyErrorKind::NotObject, {}, object.error()));
  return std::move(*object);
}

std::expected<bool, BodyError> read_boolean(const Value& value, std::string_view member) {
  auto read = value.read_bool();
  if (!read) return std::unexpected(body_error(BodyErrorKind::WrongType, member, read.error()));
  return *read;
}

std::expected<std::string_view, BodyError> read_text(const Value& value, std::string_view member,
                                                     const Check& check) {
  if (value.kind() != core::json::Kind::String) {
    return std::unexpected(
        body_error(BodyErrorKind::WrongType, member, value.invalid_type("a string")));
  }
  const std::string_view text = value.text();
  // Zero `hex_digits` turns this test off, as an empty `words` does the next one. When both are
  // set, the text must pass both.
  if (check.hex_digits != 0 && !is_lower_hex(text, check.hex_digits)) {
    return std::unexpected(
        body_error(BodyErrorKind::BadValue, member, value.invalid_value("lower-case hex digits")));
  }
  if (!check.words.empty() &&
      std::find(check.words.begin(), check.words.end(), text) == check.words.end()) {
    return std::unexpected(
        body_error(BodyErrorKind::BadValue, member, value.invalid_value("a known word")));
  }
  return text;
}

std::expected<core::u128, BodyError> read_unsigned(const Value& value, std::string_view member,
                                                   core::u128 max, std::string_view type_name,
                                                   const Check& check) {
  // Tested before the read so that a value that is no integer is WrongType, which leaves
  // OutOfRange for the failures further down.
  if (!value.is_integer_number()) {
    return std::unexpected(
        body_error(BodyErrorKind::WrongType, member, value.invalid_type(type_name)));
  }
  auto read = value.read_unsigned(max, type_name);
  if (!read) return std::unexpected(body_error(BodyErrorKind::OutOfRange, member, read.error()));
  // Both bounds are inclusive: with min 1 and max 100, the values 1 and 100 pass while 0 and 101
  // are refused.
  if (*read < check.min || *read > check.max) {
    return std::unexpected(body_error(BodyErrorKind::OutOfRange, member,
                                      value.invalid_value("a number in the member's range")));
  }
  return *read;
}

// A value that is no object is reported under `member`, but a bad flag under the flag's own name.
// The screen rule is not applied: an object holding only a true `mouse` gives `screen` false.
std::expected<Permissions, BodyError> read_permission_flags(const Value& value,
                                                            std::string_view member) {
  auto object = value.object();
  if (!object) return std::unexpected(body_error(BodyErrorKind::NotObject, member, object.error()));
  Permissions flags;
  for (const PermissionField& flag : kPermissionFields) {
    const Value* found = object->find(flag.name);
    if (found == nullptr) continue;  // absent reads as false
    auto read = read_boolean(*found, flag.name);
    if (!read) return std::unexpected(std::move(read.error()));
    flags.*flag.member = *read;
  }
  return flags;
}

// Checks only that the value is an array; the items' own types are left to the caller.
std::expected<std::span<const Value>, BodyError> read_items(const Value& value,
                                                            std::string_view member) {
  auto items = value.array();
  if (!items) return std::unexpected(body_error(BodyErrorKind::WrongType, member, items.error()));
  return *items;
}

}  // namespace detail

}  // namespace ty::protocol::api
