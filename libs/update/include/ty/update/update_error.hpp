#pragma once
// The one error type of every update operation: reading and verifying the
// manifest, fetching, downloading, hashing and starting the installer.
//
// Display forms (to_string) are short Turkish texts:
//   Config "yapılandırma: {problem's text}"   Network "ağ: {text}"
//   Io "i/o: {message}"                  InvalidJson "geçersiz JSON"
//   InvalidSignature "imza geçersiz veya eksik"
//   HashMismatch "paket hash uyuşmuyor"  NoPackage "uygun paket yok"
//   UnsupportedPlatform "platform desteklenmiyor"
// The diagnostic form (debug_string) names the kind, with the payload for
// Config, Network and Io. Neither form is meant for the user: commands map
// every UpdateError to one fixed sentence (ty::core::map_user_error).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ty::update {

enum class UpdateErrorKind : std::uint8_t {
  Config,
  Network,
  Io,
  InvalidJson,
  InvalidSignature,
  HashMismatch,
  NoPackage,
  UnsupportedPlatform,
};

// What is wrong with the update's configuration or with the source given.
enum class ConfigProblem : std::uint8_t {
  EmptySource,      // "manifest kaynağı boş"
  PlainHttpSource,  // "manifest kaynağı düz http ile yalnızca yerel adresten okunabilir"
  RelativeSource,   // "manifest kaynağı mutlak bir yol olmalı"
  NoSigningKey,  // "güncelleme imza anahtarı yapılandırılmamış; imzasız güncelleme kapalı"
  KeyNotHex,     // "public key hex geçersiz"
  KeyLength,     // "public key 32 bayt olmalı"
  KeyInvalid,    // "public key geçersiz"
};

std::string_view config_problem_text(ConfigProblem problem);

// The kind of an Io failure, told apart by the system's error number.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  IsADirectory,
  NotADirectory,
  FilesystemLoop,
  StorageFull,
  FileTooLarge,
  Interrupted,
  InvalidInput,
  Other,
};

// The kind's name ("NotFound", "PermissionDenied", ... "Other").
std::string_view io_kind_name(IoErrorKind kind);

// The payload of an Io error: what kind of failure, the system's error number
// when there is one, and the message.
struct IoFailure {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string message;

  bool operator==(const IoFailure&) const = default;
};

class UpdateError {
 public:
  static UpdateError config(ConfigProblem problem);
  static UpdateError network(std::string text) {
    return {UpdateErrorKind::Network, std::move(text)};
  }
  // A system error, with what was being done ("open /x/y") before its message.
  static UpdateError io(std::error_code code, std::string_view context = {});
  // An error without a system number, e.g. {NotFound, "paket dosyası yok"}.
  static UpdateError io_custom(IoErrorKind kind, std::string message);
  static UpdateError invalid_json() { return {UpdateErrorKind::InvalidJson, {}}; }
  static UpdateError invalid_signature() { return {UpdateErrorKind::InvalidSignature, {}}; }
  static UpdateError hash_mismatch() { return {UpdateErrorKind::HashMismatch, {}}; }
  static UpdateError no_package() { return {UpdateErrorKind::NoPackage, {}}; }
  static UpdateError unsupported_platform() { return {UpdateErrorKind::UnsupportedPlatform, {}}; }

  UpdateErrorKind kind() const { return kind_; }
  // The payload text of Config (the problem's text) and Network; empty for
  // the other kinds.
  const std::string& text() const { return text_; }
  // The problem of a Config error.
  std::optional<ConfigProblem> config_problem() const { return problem_; }
  // The payload of Io; empty for the other kinds.
  const IoFailure& io_failure() const { return io_; }

  bool operator==(const UpdateError&) const = default;

 private:
  UpdateError(UpdateErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  UpdateErrorKind kind_;
  std::string text_;
  std::optional<ConfigProblem> problem_;
  IoFailure io_;
};

std::string to_string(const UpdateError& error);
std::string debug_string(const UpdateError& error);

// The kind's name ("Config", "Network", ...).
std::string_view kind_name(UpdateErrorKind kind);

}  // namespace ty::update
