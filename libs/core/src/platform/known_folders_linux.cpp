/*
 * Finds the per-user folders by asking the environment first and falling back to fixed places
 * under the home directory. The home directory itself comes from HOME or, failing that, from the
 * password database. A source that is absent or not absolute is passed over, and the caller gets
 * nothing once all are used up.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ty::core::platform {

namespace {

// A set, absolute path from the environment; relative values are ignored as
// the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both need checking.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the path must be copied out before returning.
  return std::filesystem::path(result->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  const bool roaming = folder == KnownFolder::RoamingAppData;
  if (auto from_env = absolute_env_path(roaming ? "XDG_DATA_HOME" : "XDG_CACHE_HOME")) {
    return from_env;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return roaming ? *home / ".local" / "share" : *home / ".cache";
}

}  // namespace ty::core::platform
