// The client's connection commands: the person's answer to a connection
// request, changes of the session's permissions, the end of the session, and
// the two status reads. No lock is held while a request is on its way to the
// server; the local state follows the server's answer, except that taking a
// permission away and ending the session happen here at once.
#include <variant>

#include "command_support.hpp"
#include "ty/desktop/app/arg_readers.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/desktop/chat/chat_history.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/session/relay_link.hpp"

namespace ty::desktop::app::commands {

namespace {

using identity::AuthError;
using identity::AuthErrorKind;
using protocol::Permissions;

std::string auth_text(AuthErrorKind kind) {
  return identity::auth_error_user_text(AuthError::of(kind));
}

void emit_status(Invoke& call, AppState& state, const ClientStatus& status) {
  emit_app_record(call.app(), state, events::kClientStatus, status);
}

// A decision on its way to the server, counted under the client lock so that
// the loop does not apply an inbox answer meanwhile (see ClientRoad).
void begin_decision(AppState& state) {
  ++state.road.decisions_in_flight;
  ++state.road.decision_epoch;
}
void finish_decision(AppState& state) {
  --state.road.decisions_in_flight;
  ++state.road.decision_epoch;
}

// Signs `verb` for the request it is about and marks the decision in flight.
// Nothing when no request fits the verb.
std::expected<std::optional<ty::session::SignedDecision>, std::string> begin_signed(
    AppState& state, std::string_view verb) {
  auto client = lock_client_state(state);
  if (!client) return std::unexpected(std::string(role_state_error_text(client.error())));
  auto request_id = (*client)->request_for(verb);
  if (!request_id) return std::optional<ty::session::SignedDecision>{};
  auto body = ty::session::new_decision_body((*client)->identity(), *request_id, verb);
  if (!body) return std::unexpected(body.error());
  begin_decision(state);
  return std::optional<ty::session::SignedDecision>(std::move(*body));
}

// Ends the in-flight mark after the server answered; the caller's own lock
// when it holds one.
void end_signed(AppState& state) {
  if (auto client = lock_client_state(state)) finish_decision(state);
}

// A server acceptance that could not be taken up here is withdrawn, so that
// no session stays open on the server that this side does not follow.
void withdraw_acceptance(AppState& state, const ty::session::SignedDecision& accepted) {
  ty::session::SignedDecision withdrawal;
  {
    auto client = lock_client_state(state);
    if (!client) return;
    auto body =
        ty::session::new_decision_body((*client)->identity(), accepted.request_id, "disconnect");
    if (!body) return;
    withdrawal = std::move(*body);
  }
  send_disconnect_notice(state, std::move(withdrawal));
}

}  // namespace

void get_client_status(Invoke& call, AppState& state) {
  ClientStatus status;
  {
    auto client = lock_client_state(state);
    if (!client) return reject(call, role_state_error_text(client.error()));
    status = (*client)->status();
  }
  resolve_record(call, status);
}

void accept_connection(Invoke& call, AppState& state) {
  auto permissions = call.optional_arg_with("permissions", read_permissions);
  if (!permissions) return call.reject(permissions.error());
  Permissions asked;
  asked.screen = true;
  if (*permissions) asked = protocol::normalize_permissions(**permissions);

  auto decision = begin_signed(state, "accept");
  if (!decision) return call.reject(decision.error());
  if (!*decision) {
    if (state.chat) clear_chat_history(*state.chat);
    return call.reject(auth_text(AuthErrorKind::NoPendingRequest));
  }
  auto answer = state.road.server->respond_decision(state.signaling_base(), **decision, asked);
  if (!answer) {
    end_signed(state);
    return reject(call, signal_error_text(answer.error()));
  }
  // An answer that names no usable session cannot be followed.
  if (!*answer || !ty::session::is_valid_request_id((*answer)->session_id)) {
    end_signed(state);
    withdraw_acceptance(state, **decision);
    return reject(call, signal_error_text(ty::session::SignalError::Unreachable));
  }
  const ty::session::SessionGrant& grant = **answer;
  if (state.chat) clear_chat_history(*state.chat);

  std::expected<ClientStatus, std::string> status = std::unexpected(std::string());
  {
    auto client = lock_client_state(state);
    if (!client) {
      status = std::unexpected(std::string(role_state_error_text(client.error())));
    } else {
      finish_decision(state);
      auto accepted = (*client)->accept();
      if (!accepted) {
        status = std::unexpected(identity::auth_error_user_text(accepted.error()));
      } else {
        const Permissions granted = granted_intersection(asked, grant.permissions);
        apply_live_switches(state, granted);
        store_session_ticket(state, grant.session_id, grant.relay_ticket);
        (*client)->set_secure_session(grant.session_id, grant.expires_unix_ms, granted);
        status = (*client)->status();
      }
    }
  }
  if (!status) {
    withdraw_acceptance(state, **decision);
    return call.reject(status.error());
  }
  emit_status(call, state, *status);
  resolve_record(call, *status);
}

void update_connection_permissions(Invoke& call, AppState& state) {
  auto permissions = call.arg_with("permissions", read_permissions);
  if (!permissions) return call.reject(permissions.error());
  const Permissions asked = protocol::normalize_permissions(*permissions);

  std::string session_id;
  identity::PresenceRecord proof;
  Permissions before;
  Permissions narrowed;
  {
    auto client = lock_client_state(state);
    if (!client) return reject(call, role_state_error_text(client.error()));
    auto id = (*client)->secure_session_id();
    if (!id) return reject(call, "Açık oturum yok.");
    session_id = std::move(*id);
    before = (*client)->permissions;
    // Whatever the person turns off stops at once; only a widening waits for
    // the server's answer.
    narrowed = granted_intersection(before, asked);
    (*client)->permissions = narrowed;
    apply_live_switches(state, narrowed);
    proof = ty::session::presence_proof(**client);
  }

  auto answer = state.road.server->update_session_permissions(state.signaling_base(), session_id,
                                                              proof, asked);
  Permissions granted = narrowed;
  std::optional<std::string> failure;
  if (answer) {
    granted = granted_intersection(asked, *answer);
  } else {
    failure = std::string(signal_error_text(answer.error()));
  }

  ClientStatus status;
  bool still_open = false;
  {
    auto client = lock_client_state(state);
    if (!client) return reject(call, role_state_error_text(client.error()));
    // The session may have ended while the server was asked.
    still_open = (*client)->secure_session_id() == session_id;
    if (still_open) {
      (*client)->permissions = granted;
      apply_live_switches(state, granted);
    }
    status = (*client)->status();
  }
  if (still_open && granted != before) {
    // The viewer learns the set in force; before the channel is ready the
    // loop sends it when the channel opens.
    if (auto sender = session_sender(state, false)) {
      if (auto packet = protocol::encode_permissions_packet(granted)) (void)sender->send(*packet);
    }
  }
  if (failure) return call.reject(*failure);
  emit_status(call, state, status);
  resolve_record(call, status);
}

void reject_connection(Invoke& call, AppState& state) {
  auto decision = begin_signed(state, "reject");
  if (!decision) return call.reject(decision.error());
  if (!*decision) return call.reject(auth_text(AuthErrorKind::NoPendingRequest));
  auto answer =
      state.road.server->respond_decision(state.signaling_base(), **decision, std::nullopt);
  if (!answer) {
    end_signed(state);
    return reject(call, signal_error_text(answer.error()));
  }
  apply_live_switches(state, Permissions{});
  if (state.chat) clear_chat_history(*state.chat);
  ty::session::close_relay_link(state.relay);
  ClientStatus status;
  {
    auto client = lock_client_state(state);
    if (!client) return reject(call, role_state_error_text(client.error()));
    finish_decision(state);
    auto rejected = (*client)->reject();
    if (!rejected) return call.reject(identity::auth_error_user_text(rejected.error()));
    status = *rejected;
  }
  emit_status(call, state, status);
  resolve_record(call, status);
}

void disconnect_connection(Invoke& call, AppState& state) {
  ty::session::SignedDecision decision;
  ClientStatus status;
  {
    auto client = lock_client_state(state);
    if (!client) return reject(call, role_state_error_text(client.error()));
    auto request_id = (*client)->request_for("disconnect");
    if (!request_id) return call.reject(auth_text(AuthErrorKind::NoAcceptedSession));
    auto body = ty::session::new_decision_body((*client)->identity(), *request_id, "disconnect");
    if (!body) return call.reject(body.error());
    decision = std::move(*body);
    // The session ends here first, so that the loop starts nothing for it
    // from now on; the server is told afterwards.
    auto ended = (*client)->disconnect();
    if (!ended) return call.reject(identity::auth_error_user_text(ended.error()));
    ++state.road.decision_epoch;
    status = *ended;
  }
  for (const auto& view : clear_session_locally(state)) {
    emit_app_record(call.app(), state, events::kFileTransfer, view);
  }
  send_disconnect_notice(state, std::move(decision));
  emit_status(call, state, status);
  resolve_record(call, status);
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
