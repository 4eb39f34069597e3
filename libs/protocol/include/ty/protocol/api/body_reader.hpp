#pragma once
// Reading an API body from JSON through its field table (body_table.hpp). The
// text is read by the strict JSON reader first: not JSON, a member twice or
// anything after the value makes the body unreadable. Members that the table
// does not list are ignored.
//
//   auto body = api::read_body<api::LoginBody>(answer_text);
//   if (!body) ... body.error().kind == api::BodyErrorKind::Missing ...
//
// A body with std::string_view members is read from a parsed value only
// (read_body(const core::json::Value&)); its views point into that value.
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ty/core/strict_json.hpp"
#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

enum class BodyErrorKind : std::uint8_t {
  NotJson,     // not JSON, a member twice, text after the value, nested too deep
  NotObject,   // the body or a nested body is not an object (nor an array where one is allowed)
  Missing,     // a required member is absent
  WrongType,   // a member of another JSON type, null included where it is not allowed
  OutOfRange,  // an integer beyond its type or its member's bounds
  BadValue,    // a text that the member does not allow
};

// "NotJson", "NotObject", ...
std::string_view body_error_name(BodyErrorKind kind);

struct BodyError {
  BodyErrorKind kind = BodyErrorKind::NotJson;
  std::string_view member;  // the member at fault; empty for the body as a whole
  std::string detail;       // the reader's description, with its position, for logs
};

namespace detail {

using core::json::ObjectReader;
using core::json::Value;

BodyError body_error(BodyErrorKind kind, std::string_view member, const core::json::Error& reading);

// The body's object: an object, or (when `array_names` is not empty) an array
// of the members' values in that order.
std::expected<ObjectReader, BodyError> body_object(const Value& value,
                                                   std::span<const std::string_view> array_names);
std::expected<bool, BodyError> read_boolean(const Value& value, std::string_view member);
// The text as it stands in `value`; checked against `check`.
std::expected<std::string_view, BodyError> read_text(const Value& value, std::string_view member,
                                                     const Check& check);
// A plain non-negative integer up to `max` (the type's range, named
// `type_name`), then within `check`.
std::expected<core::u128, BodyError> read_unsigned(const Value& value, std::string_view member,
                                                   core::u128 max, std::string_view type_name,
                                                   const Check& check);
std::expected<Permissions, BodyError> read_permission_flags(const Value& value,
                                                            std::string_view member);
std::expected<std::span<const Value>, BodyError> read_items(const Value& value,
                                                            std::string_view member);
BodyError null_refused(const Value& value, std::string_view member);

template <class M>
std::expected<M, BodyError> read_as(const Value& value, std::string_view member,
                                    const Check& check);

}  // namespace detail

template <Body T>
[[nodiscard]] std::expected<T, BodyError> read_body(const core::json::Value& value);

// Parses `text` (strictly) and reads the body from it.
template <Body T>
requires(!detail::borrows_text<T>())
    [[nodiscard]] std::expected<T, BodyError> read_body(std::string_view text,
                                                        core::json::ParseOptions options = {}) {
  auto root = core::json::parse(text, options);
  if (!root) return std::unexpected(detail::body_error(BodyErrorKind::NotJson, {}, root.error()));
  return read_body<T>(*root);
}

namespace detail {

template <class M>
std::expected<M, BodyError> read_as(const Value& value, std::string_view member,
                                    const Check& check) {
  if constexpr (std::is_same_v<M, bool>) {
    return read_boolean(value, member);
  } else if constexpr (std::is_same_v<M, std::string_view>) {
    return read_text(value, member, check);
  } else if constexpr (std::is_same_v<M, std::string>) {
    auto text = read_text(value, member, check);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string(*text);
  } else if constexpr (std::is_same_v<M, core::u128>) {
    return read_unsigned(value, member, core::u128::max(), "u128", check);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    auto number = read_unsigned(value, member, std::numeric_limits<M>::max(),
                                core::json::detail::integer_name<M>(), check);
    if (!number) return std::unexpected(std::move(number.error()));
    return static_cast<M>(*number);
  } else if constexpr (std::is_same_v<M, Permissions>) {
    return read_permission_flags(value, member);
  } else if constexpr (Body<M>) {
    return read_body<M>(value);
  } else if constexpr (IsVector<M>::value) {
    auto items = read_items(value, member);
    if (!items) return std::unexpected(std::move(items.error()));
    M list;
    list.reserve(items->size());
    for (const Value& item : *items) {
      auto read = read_as<typename M::value_type>(item, member, check);
      if (!read) return std::unexpected(std::move(read.error()));
      list.push_back(std::move(*read));
    }
    return list;
  } else {
    static_assert(sizeof(M) == 0, "read_as: member type without a reader");
  }
}

template <class T, class M>
std::expected<void, BodyError> read_field(const ObjectReader& object, const Field<T, M>& field,
                                          T& body) {
  const Value* value = object.find(field.name);
  if (value == nullptr) {
    if (field.rule == Rule::Required) {
      return std::unexpected(
          body_error(BodyErrorKind::Missing, field.name, object.missing_field(field.name)));
    }
    return {};  // keeps its default
  }
  if constexpr (IsOptional<M>::value) {
    if (value->is_null()) {
      if (field.rule != Rule::Nullable) return std::unexpected(null_refused(*value, field.name));
      body.*field.member = std::nullopt;
      return {};
    }
    auto read = read_as<typename M::value_type>(*value, field.name, field.check);
    if (!read) return std::unexpected(std::move(read.error()));
    body.*field.member = std::move(*read);
  } else {
    auto read = read_as<M>(*value, field.name, field.check);
    if (!read) return std::unexpected(std::move(read.error()));
    body.*field.member = std::move(*read);
  }
  return {};
}

}  // namespace detail

template <Body T>
std::expected<T, BodyError> read_body(const core::json::Value& value) {
  static constexpr auto kNames = field_names<T>();
  auto object =
      detail::body_object(value, accepts_array<T>() ? std::span<const std::string_view>(kNames)
                                                    : std::span<const std::string_view>());
  if (!object) return std::unexpected(std::move(object.error()));
  T body{};
  std::expected<void, BodyError> result;
  std::apply(
      [&](const auto&... field) {
        (void)(... && (result = detail::read_field(*object, field, body)).has_value());
      },
      T::fields());
  if (!result) return std::unexpected(std::move(result.error()));
  return body;
}

}  // namespace ty::protocol::api
