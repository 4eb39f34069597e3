/*
 * Applies and clears the session state that the client's loop and commands share: live permission
 * switches, channel slot, relay link, kept disconnect notice and clipboard. Permission checks read
 * the live switch first and the client state second. Senders take what they need from the channel
 * slot under its lock and send after releasing it. The disconnect notice follows the same pattern,
 * so its mutex is not held during a server call.
 */
#include "ty/desktop/app/client_session.hpp"

#include <utility>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/signal_text.hpp"
#include "ty/desktop/chat/chat_history.hpp"
#include "ty/session/relay_link.hpp"

namespace ty::desktop::app {

namespace {
constexpr const char* kLogTarget = "ty_desktop";
// A kept "disconnect" is given up after this many failed repetitions; its
// signature has grown too old for the server by then anyway.
constexpr unsigned kDisconnectNoticeAttempts = 30;
}  // namespace

// The asked set is normalised before the comparison, the answer is not. A flag survives when both
// have it: files asked but answered with false comes out false.
protocol::Permissions granted_intersection(const protocol::Permissions& asked,
                                           const protocol::Permissions& answered) {
  const protocol::Permissions wanted = protocol::normalize_permissions(asked);
  protocol::Permissions out;
  for (const auto& field : protocol::kPermissionFields) {
    out.*field.member = wanted.*field.member && answered.*field.member;
  }
  // Any flag left stands inside the person's own set, screen included.
  return protocol::normalize_permissions(out);
}

void apply_live_switches(AppState& state, const protocol::Permissions& granted) {
  state.mouse_enabled->store(granted.mouse);
  state.keyboard_enabled->store(granted.keyboard);
  state.files_enabled->store(granted.files);
  state.clipboard_enabled->store(granted.clipboard);
  state.chat_enabled->store(granted.chat);
  // Screen alone is read from the normalised set; the other switches take the granted flags as
  // they are.
  state.road.screen_enabled->store(protocol::normalize_permissions(granted).screen);
}

void emit_app_event(const webview::App& app, AppState& state, std::string_view event,
                    std::string payload_json) {
  // The tap has to run before the emit, which moves the payload away.
  if (state.road.event_tap) state.road.event_tap(event, payload_json);
  app.emit_json(event, std::move(payload_json));
}

void send_disconnect_notice(AppState& state, session::SignedDecision decision) {
  auto answer = state.road.server->respond_decision(state.signaling_base(), decision, std::nullopt);
  // Only an unreachable server keeps the notice for later. An answer, or any other error, settles
  // it.
  if (answer || answer.error() != session::SignalError::Unreachable) return;
  std::lock_guard lock(state.road.notices_mutex);
  state.road.pending_disconnect = PendingNotice{std::move(decision), 0};
}

void retry_disconnect_notice(AppState& state) {
  std::optional<PendingNotice> notice;
  {
    std::lock_guard lock(state.road.notices_mutex);
    // Taking the notice out lets the server call run without the mutex, and a second caller finds
    // the slot empty instead of sending the same notice.
    notice = std::exchange(state.road.pending_disconnect, std::nullopt);
  }
  if (!notice) return;
  auto answer =
      state.road.server->respond_decision(state.signaling_base(), notice->decision, std::nullopt);
  if (answer || answer.error() != session::SignalError::Unreachable) return;
  // The count starts at 0 and the first sending is not part of it. After the 29th failed
  // repetition the notice goes back into the slot; the 30th drops it.
  if (++notice->attempts >= kDisconnectNoticeAttempts) {
    core::log_warn(kLogTarget, "disconnect notice given up", {});
    return;
  }
  std::lock_guard lock(state.road.notices_mutex);
  // A newer notice taken meanwhile wins.
  if (!state.road.pending_disconnect) state.road.pending_disconnect = std::move(notice);
}

// Returns the transfers that ended with the session, so that the caller can report them; no event
// is emitted here.
std::vector<FileTransferView> clear_session_locally(AppState& state) {
  apply_live_switches(state, protocol::Permissions{});
  if (state.chat) clear_chat_history(*state.chat);
  std::vector<FileTransferView> ended;
  if (state.transfers) ended = state.transfers->end_session();
  session::close_relay_link(state.relay);
  if (auto channel = state.channel.lock()) **channel = std::nullopt;
  // After the channel: a stream thread the loop started while it held the
  // channel lock has its stop flag in the slot by now.
  stop_session_worker(state);
  return ended;
}

namespace {

// The live switch first, then the grant of the client's accepted session.
bool allowed(AppState& state, const SharedFlag& live, bool protocol::Permissions::*grant) {
  if (live && live->load()) return true;
  auto client = lock_client_state(state);
  // A stored grant counts only while the client holds a secure session id. A client state that
  // cannot be locked means not allowed.
  if (!client || !(*client)->secure_session_id()) return false;
  return (*client)->permissions.*grant;
}

}  // namespace

bool files_allowed(AppState& state) {
  return allowed(state, state.files_enabled, &protocol::Permissions::files);
}
bool clipboard_allowed(AppState& state) {
  return allowed(state, state.clipboard_enabled, &protocol::Permissions::clipboard);
}
bool chat_allowed(AppState& state) {
  return allowed(state, state.chat_enabled, &protocol::Permissions::chat);
}

bool SessionSender::send(std::span<const std::uint8_t> message) const {
  return link_ && session::send_outbound(*link_, api_, own_, message);
}

// Copies the link, API client and role name into the sender, so the channel lock is gone before
// anything is sent. A channel that is not yet encrypted is refused only when require_ready is set.
std::expected<SessionSender, ChannelProblem> session_sender(AppState& state, bool require_ready) {
  session::ApiClient api = state.signaling_api();
  auto channel = state.channel.lock();
  if (!channel) return std::unexpected(ChannelProblem::Poisoned);
  if (!**channel) return std::unexpected(ChannelProblem::Absent);
  // The three stars unwrap the lock result, the guard and the optional slot, in that order; the
  // two checks above make this valid.
  const session::ChannelState& open = ***channel;
  if (require_ready && !open.encrypted) return std::unexpected(ChannelProblem::NotReady);
  return SessionSender(session::open_channel_link(open, open.relay), std::move(api),
                       std::string(role_name(state.role)));
}

std::shared_ptr<SystemClipboard> system_clipboard(AppState& state) {
  std::lock_guard lock(state.road.clipboard_mutex);
  if (!state.road.clipboard_opened) {
    // Set before the attempt, so a failed opening is not tried again and later calls return the
    // stored pointer as it is. The mutex makes simultaneous first callers share one clipboard.
    state.road.clipboard_opened = true;
    auto opened = open_system_clipboard();
    if (opened) state.road.clipboard = std::shared_ptr<SystemClipboard>(std::move(*opened));
  }
  return state.road.clipboard;
}

}  // namespace ty::desktop::app
