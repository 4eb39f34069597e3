/*
 * Runs the client role in rounds: refresh the presence when due, poll the inbox, repeat a kept
 * disconnect notice, then check the accepted session and set up its channel. Server calls are made
 * without the state locks, so what they bring back is checked against the session id or the
 * decision epoch before it is stored. Where both locks are needed, the channel comes before the
 * client state. Status events are sent from copies taken under the lock.
 */
#include "ty/desktop/app/client_loop.hpp"

#include <condition_variable>
#include <mutex>
#include <variant>

#include "ty/core/logging/log.hpp"
#include "ty/desktop/app/client_session.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/desktop/app/perf_snapshot.hpp"
#include "ty/desktop/stream/app_stream.hpp"
#include "ty/protocol/permissions_packet.hpp"
#include "ty/session/transport_selection.hpp"

namespace ty::desktop::app {

namespace {

constexpr const char* kLogTarget = "ty_desktop";
// Presence is registered every 6th round when idle, every 3rd otherwise.
constexpr std::uint32_t kIdleRefreshEvery = 6;
constexpr std::uint32_t kBusyRefreshEvery = 3;
// The transport role of the client end.
constexpr std::uint8_t kClientTransportRole = 1;

// Returns true only when the whole interval passed without a stop. The predicate is constantly
// false, so wait_for returns false on timeout and on stop alike, and the token has to tell the two
// apart.
bool interruptible_sleep(std::chrono::seconds interval, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

// An inbox item whose id could not be decided on is no request at all.
std::optional<session::InboxItem> usable_item(std::optional<session::InboxItem> item) {
  if (item && !session::is_valid_request_id(item->request_id)) {
    core::log_warn(kLogTarget, "inbox item with a malformed request id ignored", {});
    return std::nullopt;
  }
  return item;
}

}  // namespace

ClientChannelSteps session_channel_steps() {
  ClientChannelSteps steps;
  steps.post_handshake = [](const session::ApiClient& api, session::ChannelState& channel,
                            std::optional<session::HandshakeRequest> request) {
    return session::post_handshake(api, channel, std::move(request));
  };
  steps.select_transport = [](const session::RelayLink& holder, std::string_view relay_url,
                              const session::ApiClient& api, session::ChannelState& channel,
                              const std::optional<std::string>& ticket) {
    (void)session::select_transport_path(holder, relay_url, api, channel, kClientTransportRole,
                                         ticket);
  };
  steps.send_permissions = [](const session::ApiClient& api, session::ChannelState& channel,
                              const protocol::Permissions& permissions) {
    return session::send_permissions(api, channel, permissions);
  };
  return steps;
}

ClientLoopDeps default_client_loop_deps(webview::App app, std::shared_ptr<AppState> state) {
  ClientLoopDeps deps;
  deps.unix_ms = [] { return core::unix_millis_u128(); };
  deps.sleep = interruptible_sleep;
  deps.steps = session_channel_steps();
  // The starter holds the state weakly, so these dependencies do not keep it alive; once the state
  // is gone it reports that no stream started.
  deps.start_stream =
      [app, weak = std::weak_ptr<AppState>(state)](std::shared_ptr<session::ChannelLink> link) {
        auto held = weak.lock();
        if (!held) return false;
        return stream::start_client_stream(app, held, std::move(link), held->road.screen_enabled,
                                           system_clipboard(*held));
      };
  // Moved last, because the starter above captures its own copy of app.
  deps.app = std::move(app);
  return deps;
}

// Works from the activity level at the time of the call, so a change during a round already sets
// the sleep that follows it.
std::chrono::seconds client_poll_interval(AppState& state) {
  return std::chrono::seconds(poll_interval_secs(activity_level(state)));
}

ClientLoop::ClientLoop(std::shared_ptr<AppState> state, ClientLoopDeps deps)
    : state_(std::move(state)), deps_(std::move(deps)) {}

std::chrono::seconds ClientLoop::interval() const {
  return client_poll_interval(*state_);
}

void ClientLoop::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    run_round();
    // A round does not look at the stop token itself; a stop asked for meanwhile is noticed here,
    // after its calls have returned, and the round counter is then not advanced.
    if (!deps_.sleep(interval(), stop)) return;
    next_round();
  }
}

void ClientLoop::run_round() {
  AppState& state = *state_;
  const RoundBases bases{state.config.network.api_url, state.signaling_base(),
                         state.config.network.relay_url, state.signaling_api()};
  const ActivityLevel level = activity_level(state);
  const std::uint32_t every = level == ActivityLevel::Idle ? kIdleRefreshEvery : kBusyRefreshEvery;
  // Round 12 refreshes the presence at either pace, round 9 only at the busy one (9 % 3 is 0, 9 %
  // 6 is 3).
  presence_and_inbox(bases, round_ % every == 0);
  retry_disconnect_notice(state);
  session_step(bases);
}

// Signs under the client lock, talks to the server without it, then locks again to hand the inbox
// answer over. If the first lock fails, neither request is made.
void ClientLoop::presence_and_inbox(const RoundBases& bases, bool refresh) {
  AppState& state = *state_;
  std::optional<identity::PresenceRecord> presence;
  identity::PresenceRecord inbox_proof;
  std::uint64_t epoch = 0;
  {
    auto client = lock_client_state(state);
    if (!client) {
      core::log_warn(kLogTarget, "signal poll skipped",
                     {{"error", std::string(role_state_error_text(client.error()))}});
      return;
    }
    // Two records, each signed afresh: no two requests share a proof.
    if (refresh) presence = session::presence_proof(**client);
    inbox_proof = session::presence_proof(**client);
    // Read under the same lock as the proof, so that a decision made after this point shows as a
    // different epoch once the poll returns.
    epoch = state.road.decision_epoch;
  }

  if (presence) {
    std::string text = state.road.server->register_presence(bases.api, *presence);
    // Stays true if the stored status cannot be locked, so the event is then sent even for an
    // unchanged text.
    bool changed = true;
    if (auto stored = state.directory_status.lock()) {
      changed = **stored != text;
      **stored = text;
    }
    if (changed) emit_app_record(deps_.app, state, events::kDirectoryStatus, DirectoryStatus{text});
  }

  auto inbox = state.road.server->poll_inbox(bases.signaling, inbox_proof);
  // A failed poll is not treated as an empty inbox: on_inbox is not called, so the client state
  // stays as it was.
  if (!inbox) {
    if (inbox.error() == session::SignalError::Rejected) {
      core::log_info(kLogTarget, "inbox proof rejected", {});
    }
    return;
  }
  std::optional<ClientStatus> status;
  {
    auto client = lock_client_state(state);
    if (!client) return;
    // A decision sent or made since the poll began is newer than its answer.
    if (state.road.decisions_in_flight > 0 || state.road.decision_epoch != epoch) return;
    // A malformed item arrives as none, the same as an empty inbox. The status is copied only if
    // on_inbox returns true.
    if ((*client)->on_inbox(usable_item(std::move(*inbox)))) status = (*client)->status();
  }
  if (status) emit_app_record(deps_.app, state, events::kClientStatus, *status);
}

void ClientLoop::session_step(const RoundBases& bases) {
  AppState& state = *state_;
  std::optional<std::string> session_id;
  {
    auto client = lock_client_state(state);
    if (!client) return;
    session_id = (*client)->secure_session_id();
  }
  if (!session_id) return;

  auto open = state.road.server->fetch_session_open(bases.signaling, *session_id);
  const core::u128 now = deps_.unix_ms();
  // The server's "not open" ends the session; otherwise (open, or no answer)
  // only its expiry does.
  const bool check_expiry = !open || *open;
  bool ended = false;
  {
    auto client = lock_client_state(state);
    // The fetch ran without the lock, so the session may have been replaced since; an answer about
    // the old id must not end the new one.
    if (client && (*client)->secure_session_id() == session_id) {
      ended = (*client)->end_secure_session(check_expiry, now);
    }
  }
  if (ended) {
    end_session(check_expiry ? "expired" : "remote");
    return;
  }
  set_up_channel(bases, *session_id);
}

// Moves the channel out of its slot, runs handshake, transport choice and permissions without
// locks, then puts it back and starts the stream. The slot is empty in between, so a filled slot
// or a different session id on return means that this channel is out of date and has to be
// dropped. A later round resumes an unfinished handshake.
void ClientLoop::set_up_channel(const RoundBases& bases, const std::string& session_id) {
  AppState& state = *state_;
  const auto ticket = relay_ticket_for(state, session_id);
  std::optional<session::ChannelState> taken;
  std::optional<session::HandshakeRequest> body;
  {
    // The channel before the client state, as everywhere.
    auto channel = state.channel.lock();
    if (!channel) return;
    auto client = lock_client_state(state);
    if (!client || (*client)->secure_session_id() != session_id) return;
    auto& slot = **channel;
    // A channel left from another session is replaced. One for this session is kept with its
    // ephemeral key and handshake progress.
    if (!slot || slot->session_id != session_id) {
      slot.emplace(session::new_client_channel(session_id, state.relay, ticket.value_or("")));
    }
    // Set-up is already done; later rounds of the same session end here.
    if (slot->encrypted) return;
    // The signed body is built only until it has been posted. After that, post_handshake is called
    // without one.
    if (!slot->handshake_posted) {
      auto built = session::build_handshake_body(session_id, slot->ephemeral.public_hex(),
                                                 (*client)->identity(), deps_.unix_ms());
      if (built) body = std::move(*built);
    }
    // Out of the slot while this end talks to the server and the peer.
    taken = std::move(slot);
    // A moved-from optional still holds a value, so without the reset the slot would not read as
    // empty.
    slot.reset();
  }

  // Whether the client state still holds this session; the caller holds the
  // channel lock, so this is the nesting channel, then client state.
  auto still_current = [&](protocol::Permissions* granted) {
    auto client = lock_client_state(state);
    if (!client || (*client)->secure_session_id() != session_id) return false;
    if (granted) *granted = (*client)->permissions;
    return true;
  };

  // On false the channel returns to its slot for the next round, provided that the slot is still
  // empty and the session still current. Otherwise it is destroyed with this call.
  if (!deps_.steps.post_handshake(bases.signaling_api, *taken, std::move(body))) {
    auto channel = state.channel.lock();
    if (channel && !**channel && still_current(nullptr)) **channel = std::move(taken);
    return;
  }

  deps_.steps.select_transport(state.relay, bases.relay_url, bases.signaling_api, *taken, ticket);
  protocol::Permissions sent;
  {
    auto client = lock_client_state(state);
    // Kept for comparison with the grant read later, since the permissions can change while no
    // lock is held.
    if (client) sent = (*client)->permissions;
  }
  (void)deps_.steps.send_permissions(bases.signaling_api, *taken, sent);

  std::shared_ptr<session::ChannelLink> link;
  protocol::Permissions granted;
  bool streaming = false;
  {
    auto channel = state.channel.lock();
    const bool current = channel && still_current(&granted);
    if (!current || **channel) {
      // Disconnected or ended meanwhile: the link chosen for it goes too.
      taken.reset();
      session::close_relay_link(state.relay);
      return;
    }
    **channel = std::move(taken);
    // Any earlier worker is stopped before the new stream starts; in the reverse order this call
    // would hit the new one.
    stop_session_worker(state);
    link = session::open_channel_link(***channel, state.relay);
    // A stream thread that could not start (logged where it failed) leaves
    // the session not ready; the loop goes on.
    streaming = link && deps_.start_stream(link);
  }
  // The person changed the grant while the channel was out of its slot.
  if (link && granted != sent) {
    // If files was on in the set already sent and has been switched off since, the peer still has
    // the old set, so the current one follows over the open link.
    if (auto packet = protocol::encode_permissions_packet(granted)) {
      (void)session::send_outbound(*link, bases.signaling_api, session::kClientDirection, *packet);
    }
  }

  std::optional<ClientStatus> status;
  {
    auto client = lock_client_state(state);
    if (!client) return;
    // Both flags need a started stream and an unchanged session. The status event goes out even
    // when they come out false.
    const bool present = streaming && (*client)->secure_session_id() == session_id;
    (*client)->channel_encrypted = present;
    (*client)->remote_desktop_ready = present;
    status = (*client)->status();
  }
  emit_app_record(deps_.app, state, events::kClientStatus, *status);
}

void ClientLoop::end_session(const char* reason) {
  AppState& state = *state_;
  // The local state is cleared before any event is emitted, so a listener that reacts to one finds
  // the session already torn down. The session-ended event comes last, after the transfers and the
  // status.
  const auto ended_transfers = clear_session_locally(state);
  for (const auto& view : ended_transfers) {
    emit_app_record(deps_.app, state, events::kFileTransfer, view);
  }
  emit_status();
  core::log_info("security", "oturum sonlandı", {{"reason", std::string(reason)}});
  emit_app_record(deps_.app, state, events::kSessionEnded, SessionEnded{reason});
}

void ClientLoop::emit_status() {
  std::optional<ClientStatus> status;
  {
    auto client = lock_client_state(*state_);
    if (!client) return;
    status = (*client)->status();
  }
  emit_app_record(deps_.app, *state_, events::kClientStatus, *status);
}

void run_client_loop(webview::App app, std::stop_token stop) {
  auto state = app.state<AppState>();
  if (!state) return;
  // The loop gets its own share of the state, which therefore lives at least until run returns.
  ClientLoop loop(*state, default_client_loop_deps(app, *state));
  loop.run(stop);
}

}  // namespace ty::desktop::app
