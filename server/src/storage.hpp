#pragma once
// Everything that two requests of one session must share goes through this
// interface: devices and their bound keys, proof nonces, operators and their tokens,
// connection requests, sessions and their audit events. Every call that moves a
// record from one state to another does so atomically and conditionally, so that
// several server instances can share one database.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ty/protocol/permissions.hpp"

namespace ty::server {

struct StorageError {
  std::string message;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

struct DeviceRecord {
  std::string display_id;
  std::string public_key_hex;
  std::string device_name;
  std::string os_name;
  std::string app_version;
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
};

enum class BindOutcome : std::uint8_t { Bound, KeyMismatch };

// What the nonce table knew of a signed body's nonce.
enum class NonceState : std::uint8_t {
  Fresh,     // never seen: claimed now
  Replay,    // seen with the byte-identical body, and its answer is stored
  InFlight,  // seen with the byte-identical body, answer not stored yet
  Conflict,  // seen with a different body
};

struct NonceClaim {
  NonceState state = NonceState::Fresh;
  unsigned answer_status = 0;  // Replay only
  std::string answer_body;     // Replay only
};

struct OperatorRecord {
  std::string name;
  std::string password_hash;
};

// Request states as the viewer sees them in its poll.
inline constexpr std::string_view kRequestPending = "pending";
inline constexpr std::string_view kRequestAccepted = "accepted";
inline constexpr std::string_view kRequestRejected = "rejected";
inline constexpr std::string_view kRequestExpired = "expired";
inline constexpr std::string_view kRequestDisconnected = "disconnected";

struct RequestRecord {
  std::string request_id;
  std::string display_id;
  std::string viewer_label;
  std::string operator_name;  // empty when created without an operator
  std::string claim_digest;
  std::string status;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  std::string session_id;  // empty until accepted
};

struct SessionRecord {
  std::string session_id;
  std::string request_id;
  std::string display_id;
  ty::protocol::Permissions permissions;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  bool closed = false;
  // The viewer's single-use session token: kept readable only until it is redeemed
  // or expires, so that a lost poll answer can be fetched again.
  std::string session_token;
  std::string token_digest;
  std::int64_t token_expires_ms = 0;
  bool token_used = false;
  std::string client_ticket_digest;
  std::string viewer_ticket_digest;  // empty until redeemed
  std::string client_public_hex;     // handshake keys, empty until sent
  std::string viewer_public_hex;
};

enum class CreateRequestOutcome : std::uint8_t { Created, Busy };
enum class TransitionOutcome : std::uint8_t { Done, NotAllowed };

// One sealed channel message as its sender posted it: hex in lower case.
struct EnvelopeRecord {
  std::uint64_t seq = 0;  // 1 to INT64_MAX
  std::string nonce_hex;
  std::string ciphertext_hex;
};

enum class StoreEnvelopeOutcome : std::uint8_t {
  Stored,         // new: kept now
  AlreadyStored,  // this sequence number with the same content was kept before
  Conflict,       // this sequence number is taken by other content
  SessionOver,    // the session is closed, expired or unknown: nothing kept
  QuotaExceeded,  // the direction already holds as many envelopes or bytes as it may
};

// What one direction of one session may keep at once: envelopes, and hex digits of
// nonce and ciphertext together.
struct EnvelopeQuota {
  std::uint64_t max_count = 0;
  std::uint64_t max_hex_bytes = 0;
};

// One request's unit of work: the storage calls made on the opening thread while it is
// open are kept or dropped together. commit() returns once they are durable (the
// storage may commit the changes of requests that wrote at the same time together);
// without commit() they are dropped.
class RequestScope {
 public:
  virtual ~RequestScope() = default;
  virtual std::expected<void, StorageError> commit() = 0;
};

// The storage part of one request, run by Storage::run_grouped.
struct GroupedRequest {
  // Makes the request's storage calls on the thread that runs the group: true keeps
  // its changes, false drops them. Does not throw.
  std::function<bool()> run;
  // Set by run_grouped: success once the changes kept are committed, else why not.
  StorageResult<void> outcome;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Opens a request scope on this thread; none where every call commits on its own.
  virtual std::expected<std::unique_ptr<RequestScope>, StorageError> begin_request() {
    return std::unique_ptr<RequestScope>();
  }

  // Whether run_grouped commits requests together (else every call commits on its own
  // and there is nothing to group).
  virtual bool groups_requests() const { return false; }
  // Runs the requests one after another on this thread, each as in a request scope of
  // its own, and returns once the changes kept are committed, all in one go.
  virtual void run_grouped(std::span<GroupedRequest> requests) {
    for (auto& request : requests) {
      (void)request.run();
      request.outcome = {};
    }
  }

  // Devices. A display ID is bound to the first key seen with it.
  virtual StorageResult<BindOutcome> bind_device(std::string_view display_id,
                                                 std::string_view public_key_hex,
                                                 std::int64_t now_ms) = 0;
  // Records a verified proof of presence (device name, os, app version when given).
  virtual StorageResult<void> record_presence(std::string_view display_id,
                                              std::string_view device_name,
                                              std::string_view os_name,
                                              std::optional<std::string_view> app_version,
                                              std::int64_t now_ms) = 0;
  virtual StorageResult<std::optional<DeviceRecord>> find_device(std::string_view display_id) = 0;

  // Proof nonces. claim_nonce records the nonce under the signer's key together with a
  // digest of the whole body; store_nonce_answer keeps the answer that was given, so a
  // byte-identical resubmission can be answered alike.
  virtual StorageResult<NonceClaim> claim_nonce(std::string_view public_key_hex,
                                                std::string_view nonce_hex,
                                                std::string_view body_digest,
                                                std::int64_t now_ms) = 0;
  virtual StorageResult<void> store_nonce_answer(std::string_view public_key_hex,
                                                 std::string_view nonce_hex, unsigned status,
                                                 std::string_view body) = 0;
  virtual StorageResult<void> prune_nonces(std::int64_t seen_before_ms) = 0;
  // Forgets devices whose last proof (or, never present, their first sight) lies before
  // the time given and that have no open session. A forgotten device binds its key
  // again with its next proof.
  virtual StorageResult<std::size_t> prune_devices(std::int64_t seen_before_ms,
                                                   std::int64_t now_ms) = 0;

  // Operators. Creating or replacing an account ends every token it holds.
  virtual StorageResult<void> put_operator(std::string_view name, std::string_view password_hash,
                                           std::int64_t now_ms) = 0;
  virtual StorageResult<std::optional<OperatorRecord>> find_operator(std::string_view name) = 0;
  // Puts a new hash of the same password in place of `old_hash` (a stronger cost);
  // nothing happens when the stored hash is no longer `old_hash`. Tokens stay.
  virtual StorageResult<void> upgrade_password_hash(std::string_view name,
                                                    std::string_view old_hash,
                                                    std::string_view new_hash) = 0;
  virtual StorageResult<void> add_operator_token(std::string_view token_digest,
                                                 std::string_view name,
                                                 std::int64_t expires_ms) = 0;
  // The operator's name for an unexpired token.
  virtual StorageResult<std::optional<std::string>> find_operator_token(
      std::string_view token_digest, std::int64_t now_ms) = 0;
  virtual StorageResult<void> prune_operator_tokens(std::int64_t now_ms) = 0;

  // Connection requests. A device has at most one pending request: creating a second
  // while one is pending and unexpired gives Busy (expired ones are marked first).
  virtual StorageResult<CreateRequestOutcome> create_request(const RequestRecord& request,
                                                             std::int64_t now_ms) = 0;
  // The request, with a pending one past its expiry reported (and stored) as expired.
  virtual StorageResult<std::optional<RequestRecord>> find_request(std::string_view request_id,
                                                                   std::int64_t now_ms) = 0;
  // The device's pending, unexpired request, if any.
  virtual StorageResult<std::optional<RequestRecord>> pending_request_for(
      std::string_view display_id, std::int64_t now_ms) = 0;
  // pending → rejected, only while pending and unexpired.
  virtual StorageResult<TransitionOutcome> reject_request(std::string_view request_id,
                                                          std::int64_t now_ms) = 0;
  // pending → accepted and the session created, in one step.
  virtual StorageResult<TransitionOutcome> accept_request(std::string_view request_id,
                                                          const SessionRecord& session,
                                                          std::int64_t now_ms) = 0;

  // Sessions.
  virtual StorageResult<std::optional<SessionRecord>> find_session(std::string_view session_id) = 0;
  // Spends the session token (only while unused and unexpired, with the session open)
  // and records the viewer's ticket and handshake key.
  virtual StorageResult<TransitionOutcome> redeem_session(std::string_view session_id,
                                                          std::string_view viewer_ticket_digest,
                                                          std::string_view viewer_public_hex,
                                                          std::int64_t now_ms) = 0;
  // Closes the session and marks its request disconnected; NotAllowed when it was
  // already closed.
  virtual StorageResult<TransitionOutcome> close_session(std::string_view session_id) = 0;
  virtual StorageResult<void> set_session_permissions(
      std::string_view session_id, const ty::protocol::Permissions& permissions) = 0;
  // Appends an audit event; NotAllowed once the session holds max_events.
  virtual StorageResult<TransitionOutcome> add_session_event(std::string_view session_id,
                                                             std::string_view action,
                                                             std::string_view detail,
                                                             unsigned max_events,
                                                             std::int64_t now_ms) = 0;

  // Session channel. The client's handshake key is set once: Done when it is set now or
  // already holds this key, NotAllowed when it holds another key or the session is
  // closed or expired.
  virtual StorageResult<TransitionOutcome> set_client_public_key(std::string_view session_id,
                                                                 std::string_view client_public_hex,
                                                                 std::int64_t now_ms) = 0;
  // Keeps an envelope under its session and sender direction, only while the session is
  // open and the direction is within its quota; a sequence number holds one content for
  // the life of the session.
  virtual StorageResult<StoreEnvelopeOutcome> store_envelope(std::string_view session_id,
                                                             std::string_view direction,
                                                             const EnvelopeRecord& envelope,
                                                             const EnvelopeQuota& quota,
                                                             std::int64_t now_ms) = 0;
  // The direction's envelopes with a sequence number above `after`, lowest first: at most
  // max_count, and no more once their hex reaches max_hex_bytes (the first always comes).
  virtual StorageResult<std::vector<EnvelopeRecord>> list_envelopes(std::string_view session_id,
                                                                    std::string_view direction,
                                                                    std::uint64_t after,
                                                                    std::size_t max_count,
                                                                    std::size_t max_hex_bytes) = 0;
  // Drops every envelope of one session.
  virtual StorageResult<void> delete_envelopes(std::string_view session_id) = 0;
  // Drops the envelopes of every session that is closed, expired or gone.
  virtual StorageResult<void> prune_envelopes(std::int64_t now_ms) = 0;
};

}  // namespace ty::server
