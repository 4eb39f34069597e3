/*
 * Turns identity and connection failures into an AuthError and its texts. The factories turn the
 * path and the system's error into strings at once, so an error owns its texts and can be compared
 * or shown later without its source. From those strings come a display line and a debug form for
 * logs. The user's sentence is chosen by kind alone, after both other forms have been logged.
 */
#include "ty/identity/errors.hpp"

#include "ty/core/logging/log.hpp"
#include "ty/core/text.hpp"

namespace ty::identity {
namespace {

// Debug form of a text: quoted, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
  // A newline is written as a backslash and an n, which keeps a quoted value on one log line.
  // Other control characters pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Only this factory fills the path and source texts; for every other kind they stay empty.
AuthError AuthError::identity_io(const std::filesystem::path& path, std::error_code source) {
  AuthError error(AuthErrorKind::IdentityIo);
  error.path_ = display_path(path);
  error.source_ = os_error_text(source);
  return error;
}

AuthError AuthError::identity_corrupt(std::string text) {
  AuthError error(AuthErrorKind::IdentityCorrupt);
  error.text_ = std::move(text);
  return error;
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // Finds the shortest run of one to four bytes that is valid UTF-8 by itself. For the bytes C3
    // A9, length 1 fails and length 2 passes, so both are copied and the index moves on by two.
    std::size_t len = 1;
    while (len <= 4 && i + len <= raw.size() &&
           !core::is_valid_utf8(std::string_view(raw).substr(i, len)))
      ++len;
    if (len <= 4 && i + len <= raw.size()) {
      out.append(raw, i, len);
      i += len;
    } else {
      // No run starting here is valid, or the text ends inside a character. Only one byte is
      // skipped, so valid text right after it is kept: "a", FF, "b" becomes "a", U+FFFD, "b".
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string os_error_text(std::error_code code) {
  // The number is added only for these two categories, where it is an operating system error
  // number. A code of another category gives its message alone.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  }
  return code.message();
}

std::string_view auth_error_kind_name(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::IdentityIo:
      return "IdentityIo";
    case AuthErrorKind::IdentityCorrupt:
      return "IdentityCorrupt";
    case AuthErrorKind::NoPendingRequest:
      return "NoPendingRequest";
    case AuthErrorKind::NoAcceptedSession:
      return "NoAcceptedSession";
    case AuthErrorKind::RequestAlreadyPending:
      return "RequestAlreadyPending";
    case AuthErrorKind::AlreadyAccepted:
      return "AlreadyAccepted";
    case AuthErrorKind::NotClient:
      return "NotClient";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "Unknown";
}

std::string AuthError::display() const {
  switch (kind_) {
    case AuthErrorKind::IdentityIo:
      return "identity io " + path_ + ": " + source_;
    case AuthErrorKind::IdentityCorrupt:
      return "identity corrupt: " + text_;
    case AuthErrorKind::NoPendingRequest:
      return "no pending request";
    case AuthErrorKind::NoAcceptedSession:
      return "no accepted session";
    case AuthErrorKind::RequestAlreadyPending:
      return "request already pending";
    case AuthErrorKind::AlreadyAccepted:
      return "already accepted";
    case AuthErrorKind::NotClient:
      return "not client";
  }
  return {};
}

// IdentityIo and IdentityCorrupt carry their texts, quoted; every other kind is its bare name,
// such as NotClient.
std::string AuthError::debug() const {
  std::string out(auth_error_kind_name(kind_));
  if (kind_ == AuthErrorKind::IdentityIo) {
    out += " { path: " + debug_quoted(path_) + ", source: " + debug_quoted(source_) + " }";
  } else if (kind_ == AuthErrorKind::IdentityCorrupt) {
    out += "(" + debug_quoted(text_) + ")";
  }
  return out;
}

std::string auth_error_user_text(AuthError error) {
  // Must come before the switch, since each case returns at once and the detail would otherwise be
  // lost.
  core::log_error("security", "auth error mapped for IPC",
                  {{"error", error.display()}, {"detail", error.debug()}});
  switch (error.kind()) {
    case AuthErrorKind::IdentityIo:
    case AuthErrorKind::IdentityCorrupt:
      return "Cihaz kimliği hazırlanamadı.";
    case AuthErrorKind::NoPendingRequest:
      return "Bekleyen bağlantı isteği yok.";
    case AuthErrorKind::NoAcceptedSession:
      return "Kabul edilmiş bir oturum yok.";
    case AuthErrorKind::RequestAlreadyPending:
      return "Zaten bekleyen bir bağlantı isteği var.";
    case AuthErrorKind::AlreadyAccepted:
      return "Oturum zaten kabul edilmiş.";
    case AuthErrorKind::NotClient:
      return "Bu işlem yalnızca Client uygulamasında geçerlidir.";
  }
  // A kind outside the enumerators gets the same text as the identity errors, so the user never
  // sees an empty message.
  return "Cihaz kimliği hazırlanamadı.";
}

}  // namespace ty::identity
