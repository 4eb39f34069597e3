/*
 * Keeps the API's base address together with the HTTP access and joins request paths to that base.
 */
#include "ty/session/api_client.hpp"

#include <utility>

#include "ty/session/api.hpp"

namespace ty::session {

ApiClient::ApiClient(std::string base, networking::HttpAccess access)
    : base_(std::move(base)), access_(std::move(access)) {}

std::string ApiClient::url(std::string_view path) const {
  return api_url(base_, path);
}

}  // namespace ty::session
