/*
 * Holds the client's side of a connection: its identity, a random session token, the request being
 * handled and the secure session, if there is one. A request takes the connection from waiting to
 * incoming to accepted, and a rejection, a disconnect or the end of the session takes it back to
 * waiting. The permissions and the two channel flags belong to the secure session and are cleared
 * together with it. Status snapshots are put together from all of this and then written as JSON.
 */
#include "ty/session/client/client_state.hpp"

#include "ty/protocol/display_id.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::session {
namespace {

constexpr std::string_view kRuntimeTarget = "ty_authentication::runtime";

nlohmann::ordered_json unix_ms_json(core::u128 value) {
  // Real times fit in 64 bits; anything larger is clamped rather than wrapped.
  return value > core::u128{UINT64_MAX} ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

nlohmann::ordered_json permissions_json(const ty::protocol::Permissions& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Goes through the shared field table, so a permission added there appears in the JSON without a
  // change here.
  for (const auto& field : ty::protocol::kPermissionFields)
    out[std::string(field.name)] = p.*field.member;
  return out;
}

}  // namespace

SessionToken SessionToken::draw() {
  SessionToken token;
  ty::crypto::fill_random(token.bytes_);
  token.issued_unix_ms_ = core::unix_millis_u128();
  return token;
}

SessionToken::SessionToken(SessionToken&& other) noexcept
    : bytes_(other.bytes_), issued_unix_ms_(other.issued_unix_ms_) {
  // The bytes are copied rather than moved, so the source is wiped to leave a single copy of the
  // token.
  ty::crypto::zeroize32(other.bytes_);
}

SessionToken& SessionToken::operator=(SessionToken&& other) noexcept {
  // Without this check a self-move would wipe the token it is meant to keep.
  if (this != &other) {
    ty::crypto::zeroize32(bytes_);
    bytes_ = other.bytes_;
    issued_unix_ms_ = other.issued_unix_ms_;
    ty::crypto::zeroize32(other.bytes_);
  }
  return *this;
}

std::string SessionToken::fingerprint() const {
  return ty::protocol::fingerprint_hex(bytes_);
}

std::expected<ClientState, ty::identity::AuthError> ClientState::create(
    const std::filesystem::path& identity_path) {
  auto identity = ty::identity::load_or_create_identity(identity_path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return ClientState(std::move(*identity));
}

std::expected<ClientState, ty::identity::AuthError> ClientState::create(
    const std::filesystem::path& identity_path, const ty::identity::DataProtection& protection) {
  auto identity = ty::identity::load_or_create_identity(identity_path, protection);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return ClientState(std::move(*identity));
}

// The token is drawn here and not stored with the identity, so each state built this way starts
// with a new one even when its identity was loaded from disk.
ClientState::ClientState(ty::identity::DeviceIdentity identity)
    : identity_(std::move(identity)), session_token_(SessionToken::draw()) {}

// Takes the result of an inbox poll and returns whether the connection changed. An item is taken
// up only while waiting, so it cannot replace a request that is already incoming or accepted. An
// empty inbox withdraws an incoming request but leaves an accepted one alone.
bool ClientState::on_inbox(const std::optional<InboxItem>& item) {
  if (item) {
    if (!std::holds_alternative<Waiting>(connection_)) return false;
    connection_ = Incoming{
        PendingRequest{item->created_unix_ms, item->request_id, item->viewer_label, false}};
    return true;
  }
  const auto* incoming = std::get_if<Incoming>(&connection_);
  // A test request stays incoming when the inbox is empty, so polling does not clear it.
  if (incoming == nullptr || incoming->request.test_only) return false;
  connection_ = Waiting{};
  return true;
}

// Finds the id of the request a verb would act on: accept and reject need an incoming request,
// disconnect an accepted one. An unknown verb, a state that does not fit or a test request gives
// nullopt.
std::optional<std::string> ClientState::request_for(std::string_view verb) const {
  const PendingRequest* request = nullptr;
  if (verb == "accept" || verb == "reject") {
    if (const auto* incoming = std::get_if<Incoming>(&connection_)) request = &incoming->request;
  } else if (verb == "disconnect") {
    if (const auto* accepted = std::get_if<Accepted>(&connection_)) request = &accepted->request;
  }
  if (request == nullptr || request->test_only) return std::nullopt;
  return request->request_id;
}

// Accepting only moves the connection on. The secure session and its permissions are left as they
// are; set_secure_session fills them in.
std::expected<ClientStatus, ty::identity::AuthError> ClientState::accept() {
  auto* incoming = std::get_if<Incoming>(&connection_);
  if (incoming == nullptr)
    return std::unexpected(
        ty::identity::AuthError::of(ty::identity::AuthErrorKind::NoPendingRequest));
  // Moved out first, because assigning connection_ below destroys the Incoming that holds it.
  PendingRequest request = std::move(incoming->request);
  core::log_info(kRuntimeTarget,
                 "connection request accepted; granted permissions apply after encrypted channel",
                 {{"request_id", request.request_id}, {"test_only", request.test_only}});
  connection_ = Accepted{core::unix_millis_u128(), std::move(request)};
  return status();
}

std::expected<ClientStatus, ty::identity::AuthError> ClientState::reject() {
  auto* incoming = std::get_if<Incoming>(&connection_);
  if (incoming == nullptr)
    return std::unexpected(
        ty::identity::AuthError::of(ty::identity::AuthErrorKind::NoPendingRequest));
  core::log_info(
      kRuntimeTarget, "connection request rejected",
      {{"request_id", incoming->request.request_id}, {"test_only", incoming->request.test_only}});
  connection_ = Waiting{};
  return status();
}

std::expected<ClientStatus, ty::identity::AuthError> ClientState::disconnect() {
  auto* accepted = std::get_if<Accepted>(&connection_);
  if (accepted == nullptr)
    return std::unexpected(
        ty::identity::AuthError::of(ty::identity::AuthErrorKind::NoAcceptedSession));
  // Resetting the connection destroys the accepted request, so its id is taken out beforehand for
  // the log line.
  const std::string request_id = std::move(accepted->request.request_id);
  connection_ = Waiting{};
  drop_secure_session();
  session_token_ = SessionToken::draw();
  core::log_info(
      kRuntimeTarget, "session disconnected; session token rotated",
      {{"request_id", request_id}, {"session_fingerprint", session_token_.fingerprint()}});
  return status();
}

void ClientState::set_secure_session(std::string session_id, core::u128 expires_unix_ms,
                                     ty::protocol::Permissions granted) {
  // Both flags restart at false even when one session replaces another, so readiness reached on
  // the old channel does not carry over.
  channel_encrypted = false;
  remote_desktop_ready = false;
  permissions = granted;
  secure_session_ = SecureSession{std::move(session_id), expires_unix_ms};
}

std::optional<std::string> ClientState::secure_session_id() const {
  if (!secure_session_) return std::nullopt;
  return secure_session_->session_id;
}

// Ends the secure session and returns whether it did. With check_expiry set, a session still holds
// at its exact expiry time: one that expires at 1000 is kept when now is 1000 and ended at 1001.
// Without check_expiry, now is ignored.
bool ClientState::end_secure_session(bool check_expiry, core::u128 now) {
  if (!secure_session_) return false;
  if (check_expiry && secure_session_->expires_unix_ms >= now) return false;
  drop_secure_session();
  // Only an accepted connection falls back to waiting with a new token; an incoming request stays
  // pending.
  if (std::holds_alternative<Accepted>(connection_)) {
    connection_ = Waiting{};
    session_token_ = SessionToken::draw();
  }
  return true;
}

void ClientState::drop_secure_session() {
  secure_session_.reset();
  channel_encrypted = false;
  remote_desktop_ready = false;
  permissions = ty::protocol::Permissions{};
}

ClientStatus ClientState::status() const {
  ClientStatus out;
  out.display_id = ty::protocol::format_display_id(identity_.display_id);
  out.public_key_hex = ty::identity::verifying_key_hex(identity_);
  out.fingerprint = ty::protocol::fingerprint_hex(identity_.verifying_key());
  out.identity_source = std::string(ty::identity::identity_source_name(identity_.source));
  out.session_token_fingerprint = session_token_.fingerprint();
  if (const auto* incoming = std::get_if<Incoming>(&connection_)) {
    out.status = "incoming";
    out.pending_request = incoming->request;
    out.can_accept = true;
    out.can_reject = true;
  } else if (const auto* accepted = std::get_if<Accepted>(&connection_)) {
    out.status = "accepted";
    out.pending_request = accepted->request;
    out.can_disconnect = true;
  } else {
    out.status = "waiting";
  }
  out.signaling_ready = true;
  const bool has_session = secure_session_.has_value();
  // The flags count only while a session exists, whatever value they hold otherwise.
  out.remote_desktop_ready = has_session && remote_desktop_ready;
  out.channel_encrypted = has_session && channel_encrypted;
  // Screen sharing has no state of its own here and follows the combined value above.
  out.screen_sharing = out.remote_desktop_ready;
  if (has_session) {
    out.secure_session_id = secure_session_->session_id;
    out.secure_expires_unix_ms = secure_session_->expires_unix_ms;
  }
  out.permissions = permissions;
  return out;
}

// Missing optionals are written as null instead of being left out, so a reader finds the same
// top-level keys in each status. The ordered JSON type keeps the keys in the order they are
// inserted here.
nlohmann::ordered_json client_status_to_json(const ClientStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["displayId"] = status.display_id;
  out["publicKeyHex"] = status.public_key_hex;
  out["fingerprint"] = status.fingerprint;
  out["identitySource"] = status.identity_source;
  out["sessionTokenFingerprint"] = status.session_token_fingerprint;
  out["status"] = status.status;
  if (status.pending_request) {
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["requestId"] = status.pending_request->request_id;
    request["viewerLabel"] = status.pending_request->viewer_label;
    request["createdUnixMs"] = unix_ms_json(status.pending_request->created_unix_ms);
    request["testOnly"] = status.pending_request->test_only;
    out["pendingRequest"] = std::move(request);
  } else {
    out["pendingRequest"] = nullptr;
  }
  out["canAccept"] = status.can_accept;
  out["canReject"] = status.can_reject;
  out["canDisconnect"] = status.can_disconnect;
  out["signalingReady"] = status.signaling_ready;
  out["remoteDesktopReady"] = status.remote_desktop_ready;
  if (status.secure_session_id) {
    out["secureSessionId"] = *status.secure_session_id;
  } else {
    out["secureSessionId"] = nullptr;
  }
  out["secureExpiresUnixMs"] = unix_ms_json(status.secure_expires_unix_ms);
  out["channelEncrypted"] = status.channel_encrypted;
  out["screenSharing"] = status.screen_sharing;
  out["permissions"] = permissions_json(status.permissions);
  return out;
}

// The record is signed with the time of the call, so a caller that needs a current one has to ask
// again instead of keeping an old result.
ty::identity::PresenceRecord presence_proof(const ClientState& state) {
  return ty::identity::sign_presence(state.identity(), ty::identity::default_device_name(),
                                     ty::identity::platform_os_name(), core::unix_millis_u128());
}

}  // namespace ty::session
