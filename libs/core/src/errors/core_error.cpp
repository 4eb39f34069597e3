/*
 * Renders errors in two forms: to_string() for people, with a lowercase prefix, and debug_string()
 * with the kind's name and quoted fields. LogDirectory is treated apart in both, as the kind
 * rendered from a path and a system error; the others use text(). The std::error_code overloads
 * supply the inner part of that case.
 */
#include "ty/core/errors.hpp"

#include "logging/line_format.hpp"

namespace ty::core {

namespace {

const char* kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Config:
      return "Config";
    case CoreError::Kind::Branding:
      return "Branding";
    case CoreError::Kind::LogDirectory:
      return "LogDirectory";
    case CoreError::Kind::Logging:
      return "Logging";
    case CoreError::Kind::Identity:
      return "Identity";
    case CoreError::Kind::Viewer:
      return "Viewer";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new kind is not handled.
  return "Unknown";
}

}  // namespace

std::string to_string(const std::error_code& error) {
  return error.message();
}

// On Linux, ENOENT in the generic category gives category "generic", code 2 and the message "No
// such file or directory".
std::string debug_string(const std::error_code& error) {
  return "Os { category: " + detail::json_quoted(error.category().name()) +
         ", code: " + std::to_string(error.value()) +
         ", message: " + detail::json_quoted(error.message()) + " }";
}

std::string to_string(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Config:
      return "config: " + error.text();
    case CoreError::Kind::Branding:
      return "branding: " + error.text();
    case CoreError::Kind::LogDirectory:
      return "log directory " + error.path().string() + ": " + to_string(error.source());
    case CoreError::Kind::Logging:
      return "logging: " + error.text();
    case CoreError::Kind::Identity:
      return "identity: " + error.text();
    case CoreError::Kind::Viewer:
      return "viewer: " + error.text();
  }
  return error.text();
}

std::string debug_string(const CoreError& error) {
  if (error.kind() == CoreError::Kind::LogDirectory) {
    return "LogDirectory { path: " + detail::json_quoted(error.path().string()) +
           ", source: " + debug_string(error.source()) + " }";
  }
  // A Viewer error with the text "lost" becomes Viewer("lost"), while to_string() gives "viewer:
  // lost".
  return std::string(kind_name(error.kind())) + "(" + detail::json_quoted(error.text()) + ")";
}

}  // namespace ty::core
