#pragma once
// What the client role needs besides the shared state to follow one session
// from the inbox to the stream: the server calls (an interface, so that the
// loop and the commands can be driven against a fake server), the native file
// chooser, the system clipboard, and the bits of bookkeeping that keep a
// decision in flight and a failed disconnect notice from being lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ty/desktop/clipboard/system_clipboard.hpp"
#include "ty/identity/presence.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/session/api.hpp"
#include "ty/session/signal.hpp"

namespace ty::desktop::app {

// The client role's calls to the signaling and directory server. Every call
// blocks on the network and is made with no lock of the application held.
class ClientServer {
 public:
  virtual ~ClientServer() = default;
  // "unconfigured", "online", "rejected" or "unreachable".
  virtual std::string register_presence(std::string_view api_base,
                                        const identity::PresenceRecord& record) = 0;
  virtual std::expected<std::optional<session::InboxItem>, session::SignalError> poll_inbox(
      std::string_view base, const identity::PresenceRecord& record) = 0;
  virtual std::expected<bool, session::SignalError> fetch_session_open(
      std::string_view base, std::string_view session_id) = 0;
  virtual std::expected<std::optional<session::SessionGrant>, session::SignalError>
  respond_decision(std::string_view base, const session::SignedDecision& decision,
                   const std::optional<protocol::Permissions>& permissions) = 0;
  virtual std::expected<protocol::Permissions, session::SignalError> update_session_permissions(
      std::string_view base, std::string_view session_id, const identity::PresenceRecord& record,
      const protocol::Permissions& permissions) = 0;
};

// The calls over the session library, made with `http`.
std::shared_ptr<ClientServer> make_client_server(networking::HttpAccess http);

// The native dialog in which the person picks one file to send.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // The chosen file, or nothing when the dialog was closed without a choice.
  virtual std::optional<std::filesystem::path> choose_file() = 0;
};

// Records every event the application layer emits through emit_app_event, in
// tests; unset in the program.
using EventTap = std::function<void(std::string_view event, const std::string& payload_json)>;

// A "disconnect" that the server has not confirmed yet; the loop repeats it.
struct PendingNotice {
  session::SignedDecision decision;
  unsigned attempts = 0;
};

// The client-side parts of AppState. Each member guards itself.
struct ClientRoad {
  std::shared_ptr<ClientServer> server;
  std::shared_ptr<FileChooser> file_chooser;

  // The session's screen grant, read by the stream thread before it sends a
  // picture; set from the granted set, cleared at session end.
  std::shared_ptr<std::atomic<bool>> screen_enabled = std::make_shared<std::atomic<bool>>(false);

  // Written and read only under the client-state lock: while a decision is
  // on its way to the server the loop leaves the connection state alone, so
  // that an inbox answer overtaking it cannot drop the request it decides;
  // the epoch counts decisions begun and finished, so that an inbox answer
  // older than a decision is not applied after it either.
  unsigned decisions_in_flight = 0;
  std::uint64_t decision_epoch = 0;

  std::mutex notices_mutex;
  std::optional<PendingNotice> pending_disconnect;

  std::mutex clipboard_mutex;
  bool clipboard_opened = false;
  std::shared_ptr<SystemClipboard> clipboard;

  EventTap event_tap;
};

}  // namespace ty::desktop::app
