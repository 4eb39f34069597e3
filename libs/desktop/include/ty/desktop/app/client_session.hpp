#pragma once
// The routines that the client's commands and its background loop share:
// the signed decisions, the live switches, the local end of a session, and sending one
// message into the session without holding the channel lock on the network.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ty/desktop/app/app_state.hpp"
#include "ty/desktop/app/events.hpp"
#include "ty/desktop/app/session_ticket.hpp"
#include "ty/desktop/app/signal_text.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/session/channel.hpp"
#include "ty/session/signal.hpp"
#include "ty/webview/app.hpp"

namespace ty::desktop::app {

// Every flag the person granted and the server confirmed: a server can take
// a permission away but never add one. The screen rule is applied after.
protocol::Permissions granted_intersection(const protocol::Permissions& asked,
                                           const protocol::Permissions& answered);

// Sets the five live switches and the screen grant from `granted`.
void apply_live_switches(AppState& state, const protocol::Permissions& granted);

// Sends an event to every window (and to the state's tap, in tests).
void emit_app_event(const webview::App& app, AppState& state, std::string_view event,
                    std::string payload_json);
template <class Record>
void emit_app_record(const webview::App& app, AppState& state, std::string_view event,
                     const Record& record) {
  emit_app_event(app, state, event, to_json_text(record));
}

// Posts a "disconnect" once; when the server cannot be reached it is kept and
// the client loop repeats it.
void send_disconnect_notice(AppState& state, session::SignedDecision decision);
// The loop's repetition of a kept notice.
void retry_disconnect_notice(AppState& state);

// What a session leaves behind on this side, each part under its own lock
// (a poisoned lock skips only its part): the switches off, the chat history
// emptied, unfinished transfers dropped, the link closed, the channel and its
// key dropped, then the stream thread told to stop. The client state is not
// touched. Returns the transfer views that ended with it.
std::vector<FileTransferView> clear_session_locally(AppState& state);

// A sender into the session, made under the channel lock and used after it
// is released, so that no network request waits on that lock.
class SessionSender {
 public:
  SessionSender(std::shared_ptr<session::ChannelLink> link, session::ApiClient api, std::string own)
      : link_(std::move(link)), api_(std::move(api)), own_(std::move(own)) {}
  // False when the channel has no key yet or the message did not go out.
  [[nodiscard]] bool send(std::span<const std::uint8_t> message) const;
  std::string session_id() const { return link_ ? link_->session_id() : std::string(); }

 private:
  std::shared_ptr<session::ChannelLink> link_;
  session::ApiClient api_;
  std::string own_;
};

enum class ChannelProblem : std::uint8_t { Poisoned, Absent, NotReady };
// The session's sender; `require_ready` refuses a channel whose handshake has
// not completed.
[[nodiscard]] std::expected<SessionSender, ChannelProblem> session_sender(AppState& state,
                                                                          bool require_ready);

// The permission checks of the file, clipboard and chat commands: the live
// switch, else the grant of the client's accepted session.
bool files_allowed(AppState& state);
bool clipboard_allowed(AppState& state);
bool chat_allowed(AppState& state);

// The system clipboard, opened on first use; null when there is none.
std::shared_ptr<SystemClipboard> system_clipboard(AppState& state);

}  // namespace ty::desktop::app
