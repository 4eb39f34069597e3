/*
 * Derives the program's data, config and log directories from the user's roaming folder and
 * creates them before handing them out. The organisation folder and the application name sit
 * between that folder and the rest, so viewer and client get separate trees when their names
 * differ. The functions at the end only append fixed file names to those directories and do not
 * touch the disk.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/known_folders.hpp"
#include "ty/core/paths.hpp"

namespace ty::core {

const char* application_name(bool viewer) {
  return viewer ? kViewerApplicationName : kClientApplicationName;
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // The root cannot be created, and a trailing slash yields an empty last part.
    if (part.empty() || part == current.root_path()) continue;
    // Mode 0700 applies only to directories created here; existing ones keep their permissions.
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (error != EEXIST) return {error, std::generic_category()};
    struct stat info {};
    // stat follows symbolic links, so a link to a directory is accepted while a plain file ends in
    // ENOTDIR.
    if (::stat(current.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
  }
  return {};
}

std::expected<AppPaths, CoreError> app_paths_under(const std::filesystem::path& roaming_dir,
                                                   bool viewer) {
  const auto base = roaming_dir / kOrganisationFolder / application_name(viewer);
  AppPaths paths{base / "data", base / "config", base / "data" / "logs"};
  for (const auto* dir : {&paths.data_dir, &paths.config_dir, &paths.logs_dir}) {
    if (auto error = create_private_directories(*dir)) {
      return std::unexpected(CoreError::log_directory(*dir, error));
    }
  }
  return paths;
}

std::expected<AppPaths, CoreError> app_paths_new(bool viewer) {
  const auto roaming = platform::known_folder_path(platform::KnownFolder::RoamingAppData);
  const auto local = platform::known_folder_path(platform::KnownFolder::LocalAppData);
  if (!roaming || !local) {
    return std::unexpected(CoreError::config("Uygulama veri dizini belirlenemedi"));
  }
  return app_paths_under(*roaming, viewer);
}

std::filesystem::path identity_path(const AppPaths& paths) {
  return paths.data_dir / "device-identity.json";
}
std::filesystem::path config_path(const AppPaths& paths) {
  return paths.config_dir / "app.toml";
}
std::filesystem::path viewer_book_path(const AppPaths& paths) {
  return paths.data_dir / "viewer-book.json";
}
std::filesystem::path branding_path(const AppPaths& paths) {
  return paths.config_dir / "branding.json";
}

}  // namespace ty::core
