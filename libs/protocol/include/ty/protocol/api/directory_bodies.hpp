#pragma once
// The device directory's lookup and the operator login.
#include <string>
#include <tuple>

#include "ty/protocol/api/body_table.hpp"

namespace ty::protocol::api {

// POST /v1/devices/lookup: the display ID as the person typed it.
struct LookupRequest {
  std::string display_id;

  static constexpr auto fields() {
    return std::tuple{Field{"displayId", &LookupRequest::display_id}};
  }
};

struct LookupResponse {
  bool found = false;
  bool online = false;

  friend bool operator==(const LookupResponse&, const LookupResponse&) = default;

  static constexpr auto fields() {
    return std::tuple{
        Field{"found", &LookupResponse::found},
        Field{"online", &LookupResponse::online},
    };
  }
};

// POST /v1/auth/login.
struct LoginRequest {
  std::string password;
  std::string username;

  static constexpr auto fields() {
    return std::tuple{
        Field{"password", &LoginRequest::password},
        Field{"username", &LoginRequest::username},
    };
  }
};

// The answer to a login: the operator token.
struct LoginBody {
  std::string token;

  friend bool operator==(const LoginBody&, const LoginBody&) = default;

  static constexpr auto fields() { return std::tuple{Field{"token", &LoginBody::token}}; }
};

}  // namespace ty::protocol::api
