// Checking for, staging and launching a signed update. Every failure of the
// update work reaches the user as one sentence; the detail goes to the
// security log.
#include <system_error>

#include "command_support.hpp"
#include "ty/core/text.hpp"
#include "ty/core/user_error.hpp"
#include "ty/desktop/app/update_inputs.hpp"
#include "ty/update/check.hpp"
#include "ty/update/download.hpp"
#include "ty/update/install.hpp"
#include "ty/update/verify.hpp"

namespace ty::desktop::app::commands {

namespace {

// What every update step shares: the source, the key, the name the manifest
// must carry ("client" or "viewer") and the channel.
struct UpdateInputs {
  update::UpdateContext context;
  std::string source;
  std::string key;
  std::string app_name;
  update::UpdateChannel channel;
};

UpdateInputs update_inputs(const AppState& state) {
  UpdateInputs inputs;
  inputs.context.fetcher = state.update_fetcher;
  inputs.source = resolve_manifest_url(state.config.update.manifest_url, state.paths.data_dir);
  inputs.key = update::update_public_key(state.config.update.public_key_hex);
  inputs.app_name = std::string(role_name(state.role));
  inputs.channel = update::is_beta_channel(state.config.update.channel);
  return inputs;
}

void reject_mapped(Invoke& call, const update::UpdateError& error) {
  call.reject(core::map_user_error(error, kUpdateFailed));
}

}  // namespace

void check_for_updates(Invoke& call, AppState& state) {
  const UpdateInputs in = update_inputs(state);
  if (in.source.empty()) return reject(call, kUpdateNotConfigured);
  auto status =
      update::check_update(in.context, in.source, in.key, in.app_name, kCurrentVersion, in.channel);
  if (!status) return reject_mapped(call, status.error());
  resolve_record(call, *status);
}

void download_and_verify_update(Invoke& call, AppState& state) {
  const UpdateInputs in = update_inputs(state);
  if (in.source.empty()) return reject(call, kUpdateNotConfigured);
  auto staged = update::download_update(in.context, in.source, in.key, in.app_name, in.channel,
                                        update::staging_dir(state.paths.data_dir));
  if (!staged) return reject_mapped(call, staged.error());
  resolve_record(call, *staged);
}

void apply_verified_update(Invoke& call, AppState& state) {
  auto package_path = call.arg<std::string>("packagePath");
  if (!package_path) return call.reject(package_path.error());
  // A package that is not there is answered without a log line.
  const std::string_view trimmed = core::trim_white_space(*package_path);
  std::error_code ec;
  if (trimmed.empty() || !std::filesystem::is_regular_file(std::filesystem::path(trimmed), ec)) {
    return reject(call, kUpdateFailed);
  }
  if (!state.update_launcher) return reject(call, kUpdateFailed);
  const UpdateInputs in = update_inputs(state);
  auto plan = update::install_verified_update(
      in.context, in.source, in.key, in.app_name, in.channel, trimmed,
      update::staging_dir(state.paths.data_dir), *state.update_launcher);
  if (!plan) return reject_mapped(call, plan.error());
  resolve_record(call, *plan);
}

}  // namespace ty::desktop::app::commands
