#pragma once
// API clients for test servers: a plain loopback server needs no trust of its
// own; a TLS server is reached with the trust its test gives.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ty/networking/http_client.hpp"
#include "ty/networking/tls_config.hpp"
#include "ty/session/api_client.hpp"

namespace ty::testing {

// One client with the system's roots, shared by the plain loopback servers of a binary.
inline const ty::networking::HttpAccess& plain_http_access() {
  static const ty::networking::HttpAccess access =
      ty::networking::make_http_access(std::make_shared<const ty::networking::TlsConfig>());
  return access;
}

inline ty::session::ApiClient api_at(std::string_view base) {
  return ty::session::ApiClient(std::string(base), plain_http_access());
}

}  // namespace ty::testing
