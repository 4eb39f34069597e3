/*
 * Works out where the update manifest is read from, accepting a web address, an absolute path or a
 * path relative to the data directory.
 */
#include "ty/desktop/app/update_inputs.hpp"

#include <system_error>

#include "ty/core/text.hpp"

namespace ty::desktop::app {

std::string resolve_manifest_url(std::string_view manifest_url,
                                 const std::filesystem::path& data_dir) {
  const std::string_view trimmed = core::trim_white_space(manifest_url);
  if (trimmed.empty()) return {};
  const std::filesystem::path as_path(trimmed);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || as_path.is_absolute()) {
    return std::string(trimmed);
  }
  // A relative name is joined to the data directory only if a regular file exists there; otherwise
  // the trimmed input comes back unchanged. The error code keeps a failed file check from
  // throwing.
  const std::filesystem::path joined = data_dir / as_path;
  std::error_code ec;
  if (std::filesystem::is_regular_file(joined, ec)) return joined.string();
  return std::string(trimmed);
}

}  // namespace ty::desktop::app
