// The viewer's connection and session commands. Their bodies belong to the
// viewer role, which this build does not carry: after the arguments are read
// and the role is checked, they answer that the operation cannot be completed.
#include "command_support.hpp"
#include "ty/desktop/app/arg_readers.hpp"

namespace ty::desktop::app::commands {

namespace {

void viewer_only_unavailable(Invoke& call, AppState& state) {
  if (auto viewer = lock_viewer_state(state); !viewer) return call.reject(viewer.error());
  reject(call, kNotAvailable);
}

}  // namespace

void get_viewer_state(Invoke& call, AppState& state) {
  viewer_only_unavailable(call, state);
}

void connect_to_device(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  viewer_only_unavailable(call, state);
}

void save_operator_profile(Invoke& call, AppState& state) {
  auto username = call.arg<std::string>("username");
  if (!username) return call.reject(username.error());
  auto device_name = call.arg<std::string>("deviceName");
  if (!device_name) return call.reject(device_name.error());
  auto password = call.optional_arg<std::string>("password");
  if (!password) return call.reject(password.error());
  viewer_only_unavailable(call, state);
}

void toggle_favorite(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  viewer_only_unavailable(call, state);
}

void remove_viewer_entry(Invoke& call, AppState& state) {
  auto target = call.arg<std::string>("targetId");
  if (!target) return call.reject(target.error());
  viewer_only_unavailable(call, state);
}

void set_capture_settings(Invoke& call, AppState& state) {
  auto resolution = call.arg<std::string>("resolution");
  if (!resolution) return call.reject(resolution.error());
  auto fps = call.arg<std::string>("fps");
  if (!fps) return call.reject(fps.error());
  auto monitor = call.optional_arg<std::string>("monitor");
  if (!monitor) return call.reject(monitor.error());
  viewer_only_unavailable(call, state);
}

void send_mouse_event(Invoke& call, AppState& state) {
  auto event = call.arg_with("event", read_mouse_event);
  if (!event) return call.reject(event.error());
  viewer_only_unavailable(call, state);
}

void send_keyboard_event(Invoke& call, AppState& state) {
  auto event = call.arg_with("event", read_keyboard_event);
  if (!event) return call.reject(event.error());
  viewer_only_unavailable(call, state);
}

void disconnect_viewer_session(Invoke& call, AppState& state) {
  viewer_only_unavailable(call, state);
}

}  // namespace ty::desktop::app::commands
