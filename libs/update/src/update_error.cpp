/*
 * Builds UpdateError values and renders them in two forms. The factories turn a configuration
 * problem, a std::error_code or a custom message into an error. to_string then gives a Turkish
 * message for people, while debug_string gives a diagnostic form with English kind names and
 * quoted texts. I/O errors carry a portable kind, a message and optionally a number, and both
 * renderers leave the number out when it is unset.
 */
#include "ty/update/update_error.hpp"

#include <cerrno>
#include <cstring>

namespace ty::update {
namespace {

IoErrorKind io_kind_of(std::error_code code) {
  // The numbers below are errno values and mean nothing in another category, where the same value
  // could stand for something unrelated.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return IoErrorKind::Other;
  }
  switch (code.value()) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    // Both refusals count as one kind; the exact errno survives in os_code.
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

// Quotes a text for the diagnostic form.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only the quote and the backslash are escaped: a"b\c becomes "a\"b\\c" with the outer quotes
    // added.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view config_problem_text(ConfigProblem problem) {
  // The switch has no default, so a compiler can warn about an enumerator without a case. The
  // return after it serves values outside the enumeration.
  switch (problem) {
    case ConfigProblem::EmptySource:
      return "manifest kaynağı boş";
    case ConfigProblem::PlainHttpSource:
      return "manifest kaynağı düz http ile yalnızca yerel adresten okunabilir";
    case ConfigProblem::RelativeSource:
      return "manifest kaynağı mutlak bir yol olmalı";
    case ConfigProblem::NoSigningKey:
      return "güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı";
    case ConfigProblem::KeyNotHex:
      return "public key hex geçersiz";
    case ConfigProblem::KeyLength:
      return "public key 32 bayt olmalı";
    case ConfigProblem::KeyInvalid:
      return "public key geçersiz";
  }
  return "public key geçersiz";
}

std::string_view io_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

UpdateError UpdateError::config(ConfigProblem problem) {
  // The text is fixed when the error is built, and the enumerator is stored beside it, so the
  // exact problem stays known without comparing messages.
  UpdateError error{UpdateErrorKind::Config, std::string(config_problem_text(problem))};
  error.problem_ = problem;
  return error;
}

// Joins the context and the system's message. On Linux, ENOENT with the context "open /x" is
// stored as "open /x: No such file or directory", and to_string shows it as "i/o: open /x: No such
// file or directory (os error 2)". An empty context leaves out the colon as well.
UpdateError UpdateError::io(std::error_code code, std::string_view context) {
  UpdateError error{UpdateErrorKind::Io, {}};
  error.io_.kind = io_kind_of(code);
  error.io_.os_code = code.value();
  error.io_.message =
      context.empty() ? code.message() : std::string(context) + ": " + code.message();
  return error;
}

// For failures that no system call reported: the caller chooses the kind, and os_code is not set.
UpdateError UpdateError::io_custom(IoErrorKind kind, std::string message) {
  UpdateError error{UpdateErrorKind::Io, {}};
  error.io_.kind = kind;
  error.io_.message = std::move(message);
  return error;
}

// An overload of the package kind function of the same name; the argument type selects between
// them. debug_string starts its output with this name.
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

// Configuration, network and I/O errors add their own details after a prefix. The other kinds have
// one fixed sentence each, and any text stored in the error is not shown.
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

// An I/O error of kind NotFound with the message gone and no number prints as Io(IoError { kind:
// NotFound, message: "gone" }); a number would stand between the kind and the message as a code
// field.
std::string debug_string(const UpdateError& error) {
  std::string out(kind_name(error.kind()));
  switch (error.kind()) {
    case UpdateErrorKind::Config:
    case UpdateErrorKind::Network:
      return out + "(" + quoted(error.text()) + ")";
    case UpdateErrorKind::Io: {
      const IoFailure& io = error.io_failure();
      out += "(IoError { kind: " + std::string(io_kind_name(io.kind));
      if (io.os_code) out += ", code: " + std::to_string(*io.os_code);
      return out + ", message: " + quoted(io.message) + " })";
    }
    // The remaining kinds carry no details here, so the bare name is the whole output, for example
    // HashMismatch.
    default:
      return out;
  }
}

}  // namespace ty::update
