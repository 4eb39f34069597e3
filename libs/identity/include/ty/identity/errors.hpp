#pragma once
// AuthError: the error of the device identity and of the client connection state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ty::identity {

enum class AuthErrorKind : std::uint8_t {
  IdentityIo,
  IdentityCorrupt,
  NoPendingRequest,
  NoAcceptedSession,
  RequestAlreadyPending,
  AlreadyAccepted,
  NotClient,
};

class AuthError {
 public:
  // A file or folder of the identity could not be read or written.
  static AuthError identity_io(const std::filesystem::path& path, std::error_code source);
  // The identity file or its protected seed cannot be used.
  static AuthError identity_corrupt(std::string text);
  static AuthError of(AuthErrorKind kind) { return AuthError(kind); }

  AuthErrorKind kind() const { return kind_; }
  // The path shown by IdentityIo, the text carried by IdentityCorrupt.
  const std::string& path() const { return path_; }
  const std::string& text() const { return text_; }

  // "identity io {path}: {source}", "identity corrupt: {text}", "no pending request", ...
  std::string display() const;
  // The variant name with its members, for logs: IdentityIo { path: "...", source: "..." }.
  std::string debug() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  explicit AuthError(AuthErrorKind kind) : kind_(kind) {}
  AuthErrorKind kind_;
  std::string path_;
  std::string source_;
  std::string text_;
};

std::string_view auth_error_kind_name(AuthErrorKind kind);

// A path as shown in texts and logs: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The operating system's text of an error code, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);

// The fixed Turkish text the user sees for an error. Logs the error's display
// text and detail to the security log first; the detail never reaches the user.
std::string auth_error_user_text(AuthError error);

}  // namespace ty::identity
