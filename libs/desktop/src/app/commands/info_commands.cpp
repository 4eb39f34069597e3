// Liveness, application facts, runtime settings, branding, elevation and
// the performance snapshot.
#include <chrono>

#include "command_support.hpp"
#include "ty/core/app_info.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/elevation.hpp"
#include "ty/desktop/app/perf_snapshot.hpp"

namespace ty::desktop::app::commands {

// The time measured covers the log call alone, not the wait in the command queue or the trip to
// the page.
void ping_backend(Invoke& call, AppState&) {
  const auto started = std::chrono::steady_clock::now();
  core::log_info("ty_desktop", "ping_backend invoked");
  // The cast cuts off fractions, so 0.9 ms is reported as 0. steady_clock never runs backwards, so
  // the count is not negative and keeps its value as an unsigned number.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  resolve_record(call, core::build_ping_response(static_cast<core::u128>(elapsed.count())));
}

void get_app_info(Invoke& call, AppState& state) {
  resolve_record(call, core::build_app_info(state.is_viewer(), state.branding.app_name,
                                            state.config.app.phase));
}

// Reports the settings held in the state together with where the configuration and branding came
// from; nothing is read again from disk here.
void get_runtime_status(Invoke& call, AppState& state) {
  // Paths that are not valid UTF-8 are written with U+FFFD by the JSON writer.
  resolve_record(
      call, RuntimeStatus{state.config_source, state.branding_source, state.paths.logs_dir.string(),
                          state.paths.data_dir.string(), state.config.app.default_locale,
                          state.config.app.default_theme});
}

void get_perf_snapshot(Invoke& call, AppState& state) {
  resolve_record(call, take_perf_snapshot(state));
}

void get_elevation_status(Invoke& call, AppState&) {
  // The first field is fixed; the second is asked for anew on each call.
  resolve_record(call, ElevationStatus{true, is_elevated()});
}

void get_branding(Invoke& call, AppState& state) {
  resolve_record(call, BrandingReply{state.branding, state.branding_source});
}

}  // namespace ty::desktop::app::commands
