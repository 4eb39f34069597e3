#pragma once
// Starting a verified installer.
//
// The install step never runs a file that someone else could still change:
// the package file is copied, without following a symbolic link, into a new
// 0700 folder inside the staging folder, its SHA-256 is computed on the bytes
// written there, and only that private copy is started, once its digest
// matched the freshly verified manifest.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ty/update/check.hpp"
#include "ty/update/manifest.hpp"
#include "ty/update/process_launcher.hpp"
#include "ty/update/update_error.hpp"

namespace ty::update {

struct InstallPlan {
  std::string kind;  // "linux-exe", "windows-nsis", "windows-exe" or "unsupported"
  std::string command;
  std::vector<std::string> args;
  std::string package_path;
  std::string note;

  bool operator==(const InstallPlan&) const = default;
};

// What starting this package would do here, without side effects. On Linux
// an "exe" package is an executable installer started directly with
// "/S" and "/quiet"; "nsis", "dmg" and "pkg" cannot be installed ("unsupported",
// no command). On Windows "nsis" runs with "/S", "exe" with "/S" "/quiet".
InstallPlan install_plan(const UpdatePackage& package, const std::filesystem::path& package_file);

// Starts the installer of `package_file` detached and returns its plan.
// Io "paket dosyası yok" (kind NotFound) when the path is not an existing
// regular file; UnsupportedPlatform when the plan has no command (nothing is
// started); Io when the process cannot be started.
[[nodiscard]] std::expected<InstallPlan, UpdateError> apply_update(
    const UpdatePackage& package, const std::filesystem::path& package_file,
    const ProcessLauncher& launcher);

// Copies `package_file` (not followed if it is a link) into a new private
// folder under `staging_folder` while hashing it, and returns the copy's
// path when its digest matches `expected_hex` (HashMismatch otherwise, and
// the copy is removed). The copy is executable by its owner only.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> stage_private_copy(
    const std::filesystem::path& package_file, std::string_view expected_hex,
    const std::filesystem::path& staging_folder);

// The whole install step for a package file the user chose: the path
// (trimmed) must name an existing regular file; then the manifest is loaded
// and verified again, this platform's package chosen (NoPackage), the file
// copied privately and its digest checked, and the copy started.
[[nodiscard]] std::expected<InstallPlan, UpdateError> install_verified_update(
    const UpdateContext& context, std::string_view source, std::string_view key_text,
    std::string_view app_name, UpdateChannel channel, std::string_view package_path,
    const std::filesystem::path& staging_folder, const ProcessLauncher& launcher);

}  // namespace ty::update
