#pragma once
// ClientState: the client role's memory of one connection request from an
// operator (waiting, incoming, accepted), the session the server opened for
// it, the per-run session token and how far the session has come.
// ClientStatus is the snapshot of it that the user interface shows.
//
// Every operation runs under the one lock the desktop layer holds around the
// state and does no I/O.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ty/identity/errors.hpp"
#include "ty/identity/identity.hpp"
#include "ty/identity/presence.hpp"
#include "ty/protocol/api/presence_bodies.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/core/time.hpp"

namespace ty::session {

// A request waiting in the inbox, as the server describes it.
using InboxItem = ty::protocol::api::InboxItem;

struct PendingRequest {
  core::u128 created_unix_ms = 0;
  std::string request_id;
  std::string viewer_label;
  // Exists on this device alone, for testing; never decided on the server.
  bool test_only = false;

  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct Waiting {};
struct Incoming {
  PendingRequest request;
};
struct Accepted {
  core::u128 accepted_unix_ms = 0;
  PendingRequest request;
};
using ConnectionState = std::variant<Waiting, Incoming, Accepted>;

// 32 random bytes that never leave the process; only the fingerprint is shown.
// The bytes are wiped when replaced or dropped.
class SessionToken {
 public:
  static SessionToken draw();
  SessionToken(SessionToken&& other) noexcept;
  SessionToken& operator=(SessionToken&& other) noexcept;
  ~SessionToken() { ty::crypto::zeroize32(bytes_); }

  std::string fingerprint() const;
  core::u128 issued_unix_ms() const { return issued_unix_ms_; }

 private:
  SessionToken() = default;
  ty::crypto::Key32 bytes_{};
  core::u128 issued_unix_ms_ = 0;
};

struct SecureSession {
  std::string session_id;
  core::u128 expires_unix_ms = 0;
};

struct ClientStatus {
  std::string display_id;  // formatted in three groups
  std::string public_key_hex;
  std::string fingerprint;
  std::string identity_source;  // "created" or "loaded"
  std::string session_token_fingerprint;
  std::string status;  // "waiting", "incoming" or "accepted"
  std::optional<PendingRequest> pending_request;
  bool can_accept = false;
  bool can_reject = false;
  bool can_disconnect = false;
  bool signaling_ready = true;
  bool remote_desktop_ready = false;
  std::optional<std::string> secure_session_id;
  core::u128 secure_expires_unix_ms = 0;
  bool channel_encrypted = false;
  bool screen_sharing = false;
  ty::protocol::Permissions permissions;
};

// The JSON object the interface receives, members in their fixed order.
nlohmann::ordered_json client_status_to_json(const ClientStatus& status);

class ClientState {
 public:
  // Loads or creates the device identity; its error is passed on unchanged.
  [[nodiscard]] static std::expected<ClientState, ty::identity::AuthError> create(
      const std::filesystem::path& identity_path);
  [[nodiscard]] static std::expected<ClientState, ty::identity::AuthError> create(
      const std::filesystem::path& identity_path, const ty::identity::DataProtection& protection);
  // A state around an identity already at hand.
  explicit ClientState(ty::identity::DeviceIdentity identity);

  // Applies one inbox poll result; true when the state changed.
  bool on_inbox(const std::optional<InboxItem>& item);
  // The request id a decision with this verb ("accept", "reject", "disconnect") refers to.
  [[nodiscard]] std::optional<std::string> request_for(std::string_view verb) const;
  std::expected<ClientStatus, ty::identity::AuthError> accept();
  [[nodiscard]] std::expected<ClientStatus, ty::identity::AuthError> reject();
  std::expected<ClientStatus, ty::identity::AuthError> disconnect();
  void set_secure_session(std::string session_id, core::u128 expires_unix_ms,
                          ty::protocol::Permissions permissions);
  [[nodiscard]] std::optional<std::string> secure_session_id() const;
  // Ends the secure session when check_expiry is false, or when now is past
  // its expiry; true when a session ended.
  bool end_secure_session(bool check_expiry, core::u128 now);
  ClientStatus status() const;

  const ty::identity::DeviceIdentity& identity() const { return identity_; }
  const ConnectionState& connection() const { return connection_; }

  // Written by the desktop layer as the session progresses.
  bool channel_encrypted = false;
  bool remote_desktop_ready = false;
  ty::protocol::Permissions permissions;

 private:
  void drop_secure_session();

  ConnectionState connection_ = Waiting{};
  ty::identity::DeviceIdentity identity_;
  SessionToken session_token_;
  std::optional<SecureSession> secure_session_;
};

// Signs a presence record now, with the identity held by the client state.
// The caller holds the client-state lock only for this call.
ty::identity::PresenceRecord presence_proof(const ClientState& state);

}  // namespace ty::session
