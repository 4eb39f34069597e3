#include "ty/update/update_error.hpp"

#include <cerrno>
#include <cstring>

namespace ty::update {
namespace {

std::string io_kind_of(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return "Other";
  }
  switch (code.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENOSPC:
      return "StorageFull";
    case EFBIG:
      return "FileTooLarge";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    default:
      return "Other";
  }
}

// Quotes a text for the diagnostic form.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

UpdateError UpdateError::io(std::error_code code, std::string_view context) {
  UpdateError error{UpdateErrorKind::Io, {}};
  error.io_.kind = io_kind_of(code);
  error.io_.os_code = code.value();
  error.io_.message =
      context.empty() ? code.message() : std::string(context) + ": " + code.message();
  return error;
}

UpdateError UpdateError::io_custom(std::string kind, std::string message) {
  UpdateError error{UpdateErrorKind::Io, {}};
  error.io_.kind = std::move(kind);
  error.io_.message = std::move(message);
  return error;
}

std::string_view kind_name(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Config:
      return "Config";
    case UpdateErrorKind::Network:
      return "Network";
    case UpdateErrorKind::Io:
      return "Io";
    case UpdateErrorKind::InvalidJson:
      return "InvalidJson";
    case UpdateErrorKind::InvalidSignature:
      return "InvalidSignature";
    case UpdateErrorKind::HashMismatch:
      return "HashMismatch";
    case UpdateErrorKind::NoPackage:
      return "NoPackage";
    case UpdateErrorKind::UnsupportedPlatform:
      return "UnsupportedPlatform";
  }
  return "Unknown";
}

std::string to_string(const UpdateError& error) {
  switch (error.kind()) {
    case UpdateErrorKind::Config:
      return "yapılandırma: " + error.text();
    case UpdateErrorKind::Network:
      return "ağ: " + error.text();
    case UpdateErrorKind::Io: {
      const IoFailure& io = error.io_failure();
      if (io.os_code)
        return "i/o: " + io.message + " (os error " + std::to_string(*io.os_code) + ")";
      return "i/o: " + io.message;
    }
    case UpdateErrorKind::InvalidJson:
      return "geçersiz JSON";
    case UpdateErrorKind::InvalidSignature:
      return "imza geçersiz veya eksik";
    case UpdateErrorKind::HashMismatch:
      return "paket hash uyuşmuyor";
    case UpdateErrorKind::NoPackage:
      return "uygun paket yok";
    case UpdateErrorKind::UnsupportedPlatform:
      return "platform desteklenmiyor";
  }
  return "?";
}

std::string debug_string(const UpdateError& error) {
  std::string out(kind_name(error.kind()));
  switch (error.kind()) {
    case UpdateErrorKind::Config:
    case UpdateErrorKind::Network:
      return out + "(" + quoted(error.text()) + ")";
    case UpdateErrorKind::Io: {
      const IoFailure& io = error.io_failure();
      out += "(IoError { kind: " + io.kind;
      if (io.os_code) out += ", code: " + std::to_string(*io.os_code);
      return out + ", message: " + quoted(io.message) + " })";
    }
    default:
      return out;
  }
}

}  // namespace ty::update
