/*
 * Each call first goes through note(), which runs the test's hook and then appends one line of
 * text describing the call. The answer comes after that, either from a fixed field or, for polls
 * and channel steps, from the front of a queue that shrinks with each call. Tests compare the
 * lines from calls() with the sequence they expect, so the wording of each line is part of what
 * they rely on.
 */
#pragma once
// A ViewerServer with scripted answers that records every call it gets.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ty/desktop/app/viewer/viewer_server.hpp"

namespace ty::desktop::app::testing {

class FakeViewerServer final : public ViewerServer {
 public:
  using SignalError = session::SignalError;

  // Scripted answers (change them between calls, under no lock: tests call
  // one thing at a time).
  session::LookupOutcome lookup = session::LookupOutcome::Online;
  std::expected<std::string, SignalError> login = std::string(64, 't');
  // The second text is 64 times 'c', so a caller that hands it back as the claim is recorded by
  // poll_request() as "claim=cccc".
  std::expected<session::CreatedRequest, SignalError> create =
      session::CreatedRequest{"11111111-2222-4333-8444-555555555555", std::string(64, 'c')};
  // Taken one per poll; an empty script answers Unreachable.
  std::deque<std::expected<session::RequestPoll, SignalError>> polls;
  // Refused by default, so a test that needs a session must set a grant first.
  std::expected<session::SessionGrant, SignalError> redeem = std::unexpected(SignalError::Rejected);
  std::expected<bool, SignalError> session_open = true;
  std::expected<void, SignalError> end = {};
  // Taken one per establishment step; an empty script answers false.
  std::deque<bool> establish_steps;
  // Runs inside every call, as the request would run (tests look at the
  // caller's locks from there).
  std::function<void(const std::string& call)> during_call;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  session::LookupOutcome lookup_device(std::string_view, std::string_view id) override {
    note("lookup " + std::string(id));
    return lookup;
  }
  std::expected<std::string, SignalError> operator_login(std::string_view, std::string_view user,
                                                         std::string_view) override {
    note("login " + std::string(user));
    return login;
  }
  std::expected<session::CreatedRequest, SignalError> create_request(
      std::string_view, std::string_view id, std::string_view label,
      std::optional<std::string_view> token) override {
    // The line shows only that a token was given, not its value: "create 123 [Ops] with token".
    note("create " + std::string(id) + " [" + std::string(label) + "]" +
         (token ? " with token" : ""));
    return create;
  }
  std::expected<session::RequestPoll, SignalError> poll_request(std::string_view,
                                                                std::string_view request_id,
                                                                std::string_view claim) override {
    // note() takes and releases the mutex itself, so it has to run before the lock below. Called
    // under that lock it would deadlock.
    note("poll " + std::string(request_id) + " claim=" + std::string(claim.substr(0, 4)));
    std::lock_guard lock(mutex_);
    if (polls.empty()) return std::unexpected(SignalError::Unreachable);
    // Copied out before the pop, which destroys the element.
    auto answer = polls.front();
    polls.pop_front();
    return answer;
  }
  std::expected<session::SessionGrant, SignalError> redeem_session(
      std::string_view, std::string_view request_id, std::string_view token,
      std::string_view public_hex) override {
    // A public key counts as given only at exactly 64 characters. Any other length, including
    // empty, is recorded as "no key".
    note("redeem " + std::string(request_id) + " " + std::string(token) +
         (public_hex.size() == 64 ? " key" : " no key"));
    return redeem;
  }
  std::expected<bool, SignalError> fetch_session_open(std::string_view,
                                                      std::string_view session_id) override {
    note("open? " + std::string(session_id));
    return session_open;
  }
  std::expected<void, SignalError> end_session(std::string_view, std::string_view session_id,
                                               std::string_view ticket) override {
    note("end " + std::string(session_id) + " " + std::string(ticket));
    return end;
  }
  // Each call uses up one step, so {false, true} plays a handshake that completes on the second
  // try. A false step leaves the channel as it was.
  bool establish_channel(std::string_view, session::ChannelState& channel) override {
    note("establish " + channel.session_id);
    std::lock_guard lock(mutex_);
    if (establish_steps.empty()) return false;
    const bool ready = establish_steps.front();
    establish_steps.pop_front();
    if (ready) {
      // A ready channel holds a key, as the real handshake leaves it.
      channel.key.emplace();
      channel.encrypted = true;
    }
    return ready;
  }
  void select_transport(const session::RelayLink&, std::string_view, std::string_view,
                        session::ChannelState&, const std::optional<std::string>& ticket) override {
    // This call has no result to script, so the recorded ticket, or "no ticket", is its only
    // trace.
    note("select " + ticket.value_or("no ticket"));
  }

 private:
  // The hook runs before the lock, so it may call calls() or clear_calls() without deadlock. It
  // also runs before the line is stored, so the current call is not in the list yet.
  void note(std::string call) {
    if (during_call) during_call(call);
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Mutable because calls() is const but still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace ty::desktop::app::testing
