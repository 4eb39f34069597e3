// The chat window and the elevated restart.
#include "command_support.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/chat_window.hpp"
#include "ty/desktop/app/elevation.hpp"
#include "ty/desktop/app/hooks.hpp"

namespace ty::desktop::app::commands {

void show_chat_window(Invoke& call, AppState& state) {
  if (!state.is_client()) return reject(call, kRoleClosed);
  auto opened = open_chat_window(call.app());
  if (!opened) return call.reject(opened.error());
  resolve_null(call);
}

void hide_chat_window(Invoke& call, AppState&) {
  // The app:: qualifier is required: the unqualified name would find this command itself and not
  // the window function.
  auto hidden = app::hide_chat_window(call.app());
  if (!hidden) return call.reject(hidden.error());
  resolve_null(call);
}

void restart_as_admin(Invoke& call, AppState& state) {
  if (!state.is_client()) return reject(call, kRoleClosed);
  // An already elevated program counts as success, with no restart.
  if (is_elevated()) return resolve_null(call);
  auto relaunched = relaunch_as_admin();
  if (!relaunched) return call.reject(to_string(relaunched.error()));
  core::log_info("security", "Client yönetici olarak yeniden başlatılıyor");
  // Runs only once the new process has been launched, so a failed relaunch leaves the session
  // untouched. The call is resolved before exit so that the page gets its answer.
  disconnect_on_close(call.app());
  resolve_null(call);
  call.app().exit(0);
}

}  // namespace ty::desktop::app::commands
