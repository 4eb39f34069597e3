#pragma once
// The error of every start-up step of the core services: finding the
// directories, loading app.toml and branding.json, starting the logs, and the
// identity or address book that the desktop start-up loads after them.
#include <filesystem>
#include <string>
#include <system_error>

namespace ty::core {

class CoreError {
 public:
  enum class Kind { Config, Branding, LogDirectory, Logging, Identity, Viewer };

  static CoreError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static CoreError branding(std::string text) { return {Kind::Branding, std::move(text)}; }
  static CoreError log_directory(std::filesystem::path path, std::error_code source) {
    CoreError error{Kind::LogDirectory, {}};
    error.path_ = std::move(path);
    error.source_ = source;
    return error;
  }
  static CoreError logging(std::string text) { return {Kind::Logging, std::move(text)}; }
  static CoreError identity(std::string text) { return {Kind::Identity, std::move(text)}; }
  static CoreError viewer(std::string text) { return {Kind::Viewer, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload; empty for LogDirectory, which carries path() and source().
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  std::error_code source() const { return source_; }

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  std::error_code source_;
};

// "config: …", "branding: …", "log directory <path>: <system error>", "logging: …",
// "identity: …", "viewer: …".
std::string to_string(const CoreError& error);

// The diagnostic form, naming the kind and every payload field.
std::string debug_string(const CoreError& error);

// The display text of a system error: its message, as the C library words it.
std::string to_string(const std::error_code& error);

// The diagnostic form of a system error: category, number and message.
std::string debug_string(const std::error_code& error);

}  // namespace ty::core
