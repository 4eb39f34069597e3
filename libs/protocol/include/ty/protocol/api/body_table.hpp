#pragma once
// The bodies of the HTTP API, each defined once for the client, the viewer and
// the server: a struct and one field table, from which read_body
// (body_reader.hpp) and write_body (body_writer.hpp) are made.
//
// A table lists the members in the order in which they are written (and, for a
// body that may also come as an array, the order of the array's values):
//
//   struct LoginBody {
//     std::string token;
//     static constexpr auto fields() { return std::tuple{Field{"token", &LoginBody::token}}; }
//   };
//
// Member types: bool, std::string, std::string_view (the text stays in the
// parsed value, which must outlive the body), std::uint64_t and the other
// unsigned integers, core::u128, Permissions (an object of seven booleans, each
// absent reading as false), another body, std::vector of a body, and
// std::optional of any of these.
//
// Rules:
//   Required  the member must be there and not null.
//   Optional  the member may be absent: a plain member keeps its default, an
//             std::optional member reads as nullopt; null is refused. A plain
//             member is always written, an std::optional one only when set.
//   Nullable  absent or null read as nullopt; nullopt is written as null.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ty/core/u128.hpp"
#include "ty/protocol/permissions.hpp"

namespace ty::protocol::api {

enum class Rule : std::uint8_t { Required, Optional, Nullable };

// What a reader checks beyond the member's type.
struct Check {
  // Integers: the allowed range.
  core::u128 min = 0;
  core::u128 max = core::u128::max();
  // Texts: when not 0, exactly this many lower-case hex digits.
  std::size_t hex_digits = 0;
  // Texts: when not empty, one of these words.
  std::span<const std::string_view> words{};
};

template <class Body, class Member>
struct Field {
  std::string_view name;
  Member Body::*member;
  Rule rule = Rule::Required;
  Check check{};
};

template <class T>
concept Body = requires {
  T::fields();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

// True when reading T leaves std::string_view members pointing into the
// parsed value.
template <class T>
constexpr bool borrows_text();

template <class M>
constexpr bool member_borrows() {
  if constexpr (std::is_same_v<M, std::string_view>) {
    return true;
  } else if constexpr (IsOptional<M>::value || IsVector<M>::value) {
    return member_borrows<typename M::value_type>();
  } else if constexpr (Body<M>) {
    return borrows_text<M>();
  } else {
    return false;
  }
}

template <class T>
constexpr bool borrows_text() {
  return std::apply(
      [](const auto&... field) {
        return (false || ... ||
                member_borrows<std::remove_cvref_t<decltype(std::declval<T>().*field.member)>>());
      },
      T::fields());
}

}  // namespace detail

// The member names in table order.
template <Body T>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
      },
      T::fields());
}

// Whether the body may also be given as an array of its members' values in
// table order (declared with `static constexpr bool kAcceptsArray = true;`).
template <Body T>
constexpr bool accepts_array() {
  if constexpr (requires { T::kAcceptsArray; }) {
    return T::kAcceptsArray;
  } else {
    return false;
  }
}

// The seven permission flags as the API writes them: ascending byte order of
// their names.
inline constexpr PermissionField kPermissionFlagsWritten[] = {
    {"admin", &Permissions::admin},         {"chat", &Permissions::chat},
    {"clipboard", &Permissions::clipboard}, {"files", &Permissions::files},
    {"keyboard", &Permissions::keyboard},   {"mouse", &Permissions::mouse},
    {"screen", &Permissions::screen},
};

// The largest value of a signed 64-bit number, the bound of times and sequence
// numbers that the server keeps.
inline constexpr core::u128 kMaxInt64 = std::numeric_limits<std::int64_t>::max();
inline constexpr core::u128 kMaxUint64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace ty::protocol::api
