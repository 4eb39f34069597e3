/*
 * Stands in for the server by noting the nonce, session id, decision or permissions of each call
 * and returning the value stored in the matching answer field. Where a call has a hook, the hook
 * runs first and without the mutex, so it may call back into this object or change an answer. The
 * call then locks, records and answers in one step. The public fields carry no lock of their own,
 * so a test should touch them only from a hook or while no call is running on another thread.
 */
#pragma once
// A scripted server for the client's loop and commands: every call is
// recorded, every answer is set by the test (and may run a hook first, to
// play a command or a round that lands while the request is on its way).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ty/desktop/app/client_road.hpp"

namespace ty::desktop::app::testing {

class FakeClientServer final : public ClientServer {
 public:
  using SignalError = session::SignalError;

  // Answers.
  std::string presence_answer = "online";
  // Three outcomes can be scripted: an error for a failed poll, an empty optional for a poll that
  // found nothing, and an item. The default is the empty one.
  std::expected<std::optional<session::InboxItem>, SignalError> inbox_answer =
      std::optional<session::InboxItem>{};
  std::expected<bool, SignalError> open_answer = true;
  std::expected<std::optional<session::SessionGrant>, SignalError> decision_answer =
      std::optional<session::SessionGrant>{};
  std::expected<protocol::Permissions, SignalError> permissions_answer = protocol::Permissions{};
  // Run inside the matching call, before it answers.
  std::function<void(const session::SignedDecision&)> on_decision;
  std::function<void()> on_permissions;
  std::function<void(std::string_view session_id)> on_session_check;

  // Calls seen.
  struct Decision {
    // Copied from the signed decision's own text, such as "accept".
    std::string verb;
    std::string request_id;
    std::optional<protocol::Permissions> permissions;
  };
  // Taken from the presence record of each call, in order, so a test can tell whether two rounds
  // used different nonces.
  std::vector<std::string> presence_nonces;
  std::vector<std::string> inbox_nonces;
  std::vector<std::string> session_checks;
  std::vector<Decision> decisions;
  std::vector<protocol::Permissions> permission_updates;

  std::string register_presence(std::string_view, const identity::PresenceRecord& record) override {
    std::lock_guard lock(mutex_);
    presence_nonces.push_back(record.nonce_hex);
    return presence_answer;
  }
  std::expected<std::optional<session::InboxItem>, SignalError> poll_inbox(
      std::string_view, const identity::PresenceRecord& record) override {
    std::lock_guard lock(mutex_);
    inbox_nonces.push_back(record.nonce_hex);
    return inbox_answer;
  }
  std::expected<bool, SignalError> fetch_session_open(std::string_view,
                                                      std::string_view session_id) override {
    if (on_session_check) on_session_check(session_id);
    std::lock_guard lock(mutex_);
    session_checks.emplace_back(session_id);
    return open_answer;
  }
  std::expected<std::optional<session::SessionGrant>, SignalError> respond_decision(
      std::string_view, const session::SignedDecision& decision,
      const std::optional<protocol::Permissions>& permissions) override {
    // The hook sees the decision before it is recorded, so verbs() called from the hook does not
    // include it yet.
    if (on_decision) on_decision(decision);
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so a decision that the script refuses is still listed.
    decisions.push_back({decision.decision, decision.request_id, permissions});
    // Only "accept" can return a grant. Any other verb gets an empty success or
    // `other_decision_error`.
    return decision.decision == "accept"
               ? decision_answer
               : std::expected<std::optional<session::SessionGrant>, SignalError>(
                     decision_error_or_none());
  }
  std::expected<protocol::Permissions, SignalError> update_session_permissions(
      std::string_view, std::string_view, const identity::PresenceRecord&,
      const protocol::Permissions& permissions) override {
    if (on_permissions) on_permissions();
    std::lock_guard lock(mutex_);
    permission_updates.push_back(permissions);
    return permissions_answer;
  }

  // The answer to reject and disconnect: success unless set.
  std::optional<SignalError> other_decision_error;

  // Returns a copy made under the lock, so the caller can inspect it while calls go on.
  std::vector<std::string> verbs() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& decision : decisions) out.push_back(decision.verb);
    return out;
  }

 private:
  // Runs with `mutex_` already held by respond_decision(), so it must not lock it again: the mutex
  // is not recursive.
  std::expected<std::optional<session::SessionGrant>, SignalError> decision_error_or_none() const {
    if (other_decision_error) return std::unexpected(*other_decision_error);
    return std::optional<session::SessionGrant>{};
  }
  std::mutex mutex_;
};

}  // namespace ty::desktop::app::testing
