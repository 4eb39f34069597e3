// The client's connection commands. Deciding on a request, changing a
// session's permissions and the directory registration need the client's
// background loop, which this build does not carry: those answer that the
// operation cannot be completed, after their arguments and role are checked.
#include "command_support.hpp"
#include "ty/desktop/app/arg_readers.hpp"

namespace ty::desktop::app::commands {

namespace {

// The role check of the client's commands, then the missing body's answer.
void client_only_unavailable(Invoke& call, AppState& state) {
  if (auto client = lock_client_state(state); !client) return call.reject(client.error());
  reject(call, kNotAvailable);
}

}  // namespace

void get_client_status(Invoke& call, AppState& state) {
  ClientStatus status;
  {
    auto client = lock_client_state(state);
    if (!client) return call.reject(client.error());
    status = (*client)->status();
  }
  resolve_record(call, status);
}

void accept_connection(Invoke& call, AppState& state) {
  auto permissions = call.optional_arg_with("permissions", read_permissions);
  if (!permissions) return call.reject(permissions.error());
  client_only_unavailable(call, state);
}

void update_connection_permissions(Invoke& call, AppState& state) {
  auto permissions = call.arg_with("permissions", read_permissions);
  if (!permissions) return call.reject(permissions.error());
  client_only_unavailable(call, state);
}

void reject_connection(Invoke& call, AppState& state) {
  client_only_unavailable(call, state);
}

void disconnect_connection(Invoke& call, AppState& state) {
  client_only_unavailable(call, state);
}

void inject_test_connection_request(Invoke& call, AppState&) {
  reject(call, "Test isteği yalnızca debug derlemesinde kullanılabilir.");
}

void get_directory_status(Invoke& call, AppState& state) {
  DirectoryStatus status;
  {
    auto text = state.directory_status.lock();
    if (!text) return reject(call, "Dizin durumu kilitlenemedi");
    status.state = **text;
  }
  resolve_record(call, status);
}

}  // namespace ty::desktop::app::commands
