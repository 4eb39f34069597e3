#pragma once
// Where a role keeps its files: the data, configuration and log directories
// under the user's roaming application folder, and the files inside them.
#include <expected>
#include <filesystem>
#include <system_error>

#include "ty/core/errors.hpp"

namespace ty::core {

// The organisation folder and the per-role application folders.
inline constexpr const char* kOrganisationFolder = "tessary";
inline constexpr const char* kClientApplicationName = "Tessary Client";
inline constexpr const char* kViewerApplicationName = "Tessary Viewer";

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path logs_dir;
};

// "Tessary Viewer" for the viewer role, "Tessary Client" for the client role.
const char* application_name(bool viewer);

// Resolves the role's directories under the user's roaming application folder
// and creates them (data, then config, then logs). Fails with Config when the
// user's application folders cannot be determined, with LogDirectory for the
// first directory that cannot be created.
[[nodiscard]] std::expected<AppPaths, CoreError> app_paths_new(bool viewer);

// The same as app_paths_new with the roaming application folder given.
[[nodiscard]] std::expected<AppPaths, CoreError> app_paths_under(
    const std::filesystem::path& roaming_dir, bool viewer);

std::filesystem::path identity_path(const AppPaths& paths);
std::filesystem::path config_path(const AppPaths& paths);
std::filesystem::path viewer_book_path(const AppPaths& paths);
std::filesystem::path branding_path(const AppPaths& paths);

// Creates a directory and its missing parents, each new one readable by the
// owner only (0700). Existing directories are left as they are; a non-directory
// in the way is an error (ENOTDIR/EEXIST).
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace ty::core
