/*
 * Sorts a log target into a category by matching names within it. The target is lowercased first,
 * ASCII letters only, because the patterns are in lowercase. Security is tested before network, so
 * "network::auth" counts as security, and whatever matches neither is general.
 */
#include "ty/core/logging/category.hpp"

#include <string>

namespace ty::core {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The contains() tests match anywhere in the target, so "::auth" also catches "app::author"; a
// bare "identity" does not match, since the suffix needs its "::".
bool is_security(std::string_view t) {
  return t == "security" || (t.size() >= 10 && t.starts_with("security::")) ||
         contains(t, "ty_security") || contains(t, "authentication") || contains(t, "::auth") ||
         (t.size() >= 10 && t.ends_with("::identity")) || contains(t, "presence") ||
         contains(t, "lockout") || contains(t, "user_error");
}

bool is_network(std::string_view t) {
  if (t == "network" || (t.size() >= 9 && t.starts_with("network::"))) return true;
  // "networking" also covers the HTTP client's own target, ty_networking::http.
  for (std::string_view part : {"networking", "::signal", "ty_signaling", "ty_relay", "relaybridge",
                                "::channel", "::stream", "::directory"}) {
    if (contains(t, part)) return true;
  }
  return false;
}

}  // namespace

LogCategory log_category(std::string_view target) {
  std::string lower(target);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (is_security(lower)) return LogCategory::Security;
  if (is_network(lower)) return LogCategory::Network;
  return LogCategory::General;
}

}  // namespace ty::core
