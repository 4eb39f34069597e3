#pragma once
// Writing an API body as compact JSON through its field table
// (body_table.hpp): members in table order, no white space, numbers in plain
// decimal, texts with '"', '\' and the control characters escaped and every
// other character as it is. Bytes of a text that are not UTF-8 are written as
// U+FFFD. The table's checks are for readers: the writer writes what it is
// given.
//
//   std::string text = api::write_body(api::LoginRequest{password, user_name});
#include <string>
#include <string_view>

#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

namespace detail {

// `text` as a JSON string.
void append_text(std::string& out, std::string_view text);
void append_unsigned(std::string& out, std::uint64_t value);
void append_unsigned(std::string& out, core::u128 value);
void append_permission_flags(std::string& out, const Permissions& flags);

template <class M>
void append_value(std::string& out, const M& value);

template <class M>
std::size_t value_size_hint(const M& value);

}  // namespace detail

// The seven permission flags as the API writes them, e.g. for a log:
// {"admin":false,"chat":true,...,"screen":true}.
std::string permission_flags_text(const Permissions& flags);

// Appends the body to `out`.
template <Body T>
void append_body(std::string& out, const T& body) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto write = [&](const auto& one) {
          const auto& value = body.*one.member;
          if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(value)>>::value) {
            if (!value && one.rule != Rule::Nullable) return;
          }
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out.append(one.name);  // names are plain ASCII
          out.append("\":");
          detail::append_value(out, value);
        };
        (write(field), ...);
      },
      T::fields());
  out.push_back('}');
}

// About the size of the written body; for reserving.
template <Body T>
std::size_t body_size_hint(const T& body) {
  return std::apply(
      [&](const auto&... field) {
        return (std::size_t{2} + ... +
                (field.name.size() + 4 + detail::value_size_hint(body.*field.member)));
      },
      T::fields());
}

template <Body T>
std::string write_body(const T& body) {
  std::string out;
  out.reserve(body_size_hint(body));
  append_body(out, body);
  return out;
}

namespace detail {

template <class M>
void append_value(std::string& out, const M& value) {
  if constexpr (std::is_same_v<M, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    append_text(out, value);
  } else if constexpr (std::is_same_v<M, core::u128>) {
    append_unsigned(out, value);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    append_unsigned(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<M, Permissions>) {
    append_permission_flags(out, value);
  } else if constexpr (Body<M>) {
    append_body(out, value);
  } else if constexpr (IsOptional<M>::value) {
    if (value) {
      append_value(out, *value);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<M>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_value(out, value[i]);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(M) == 0, "append_value: member type without a writer");
  }
}

template <class M>
std::size_t value_size_hint(const M& value) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    return value.size() + 2;
  } else if constexpr (Body<M>) {
    return body_size_hint(value);
  } else if constexpr (IsOptional<M>::value) {
    return value ? value_size_hint(*value) : 4;
  } else if constexpr (IsVector<M>::value) {
    std::size_t size = 2;
    for (const auto& item : value) size += value_size_hint(item) + 1;
    return size;
  } else if constexpr (std::is_same_v<M, Permissions>) {
    return 100;
  } else {
    return 20;
  }
}

}  // namespace detail

}  // namespace ty::protocol::api
