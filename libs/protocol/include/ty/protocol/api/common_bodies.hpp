#pragma once
// Answers that several endpoints share: an error's code, "not found", and the
// empty object of a success without content.
#include <string>
#include <tuple>

#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

// The body of an error answer; the client reads it only for its code.
struct ErrorBody {
  std::string code;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;

  static constexpr auto fields() { return std::tuple{Field{"code", &ErrorBody::code}}; }
};

// {"found":false}: the answer for an unknown request or session.
struct NotFoundBody {
  bool found = false;

  static constexpr auto fields() { return std::tuple{Field{"found", &NotFoundBody::found}}; }
};

// {}: a success that carries nothing.
struct EmptyBody {
  static constexpr auto fields() { return std::tuple<>{}; }
};

}  // namespace ty::protocol::api
