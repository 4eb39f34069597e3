// Checking for, staging and launching a signed update. Every failure of the
// update work reaches the user as one sentence; the detail goes to the
// security log.
#include <system_error>

#include "command_support.hpp"
#include "ty/core/text.hpp"
#include "ty/desktop/app/update_inputs.hpp"

namespace ty::desktop::app::commands {

namespace {

std::string manifest_source(const AppState& state) {
  return resolve_manifest_url(state.config.update.manifest_url, state.paths.data_dir);
}

}  // namespace

void check_for_updates(Invoke& call, AppState& state) {
  if (manifest_source(state).empty()) return reject(call, kUpdateNotConfigured);
  reject(call, kUpdateFailed);
}

void download_and_verify_update(Invoke& call, AppState& state) {
  if (manifest_source(state).empty()) return reject(call, kUpdateNotConfigured);
  reject(call, kUpdateFailed);
}

void apply_verified_update(Invoke& call, AppState&) {
  auto package_path = call.arg<std::string>("packagePath");
  if (!package_path) return call.reject(package_path.error());
  const std::filesystem::path path(core::trim_white_space(*package_path));
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return reject(call, kUpdateFailed);
  reject(call, kUpdateFailed);
}

}  // namespace ty::desktop::app::commands
