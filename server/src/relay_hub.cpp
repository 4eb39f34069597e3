/*
 * Pairs the two ends of a relay session and passes data frames between them. A connection enters
 * through join, which checks its ticket against storage; its reader then calls forward, which
 * hands the frame to the peer or, while there is none, to a backlog the peer receives on joining.
 * One end leaving drops the whole session. A sweeper thread, begun by start, drops sessions whose
 * lone end waited too long or whose stored record has ended. mutex_ guards the session map and
 * stopped_, and is not held during storage look-ups or pass_frame.
 */
#include "relay_hub.hpp"

#include <algorithm>
#include <utility>

#include "secrets.hpp"
#include "ty/core/logging/log.hpp"
#include "ty/core/thread_name.hpp"
#include "ty/core/time.hpp"

namespace ty::server {
namespace {

using ty::protocol::AckStatus;
using ty::protocol::Role;

constexpr std::string_view kLogTarget = "ty_server::relay";

// The relay's answer to a join: "RRA1" and the status byte.
Frame ack_frame(AckStatus status) {
  return {'R', 'R', 'A', '1', static_cast<std::uint8_t>(status)};
}

std::string_view role_word(Role role) {
  return role == Role::Client ? "client" : "viewer";
}

}  // namespace

RelayHub::RelayHub(Storage& storage, RelaySettings settings)
    : storage_(storage), settings_(settings) {}

// A std::thread destroyed while still joinable terminates the process, so the sweeper has to be
// joined first.
RelayHub::~RelayHub() {
  stop();
}

void RelayHub::start() {
  std::lock_guard lock(mutex_);
  // A second start, or one after stop, does nothing: one hub runs at most one sweeper.
  if (sweeper_.joinable() || stopped_) return;
  sweeper_ = std::thread([this] {
    (void)core::set_current_thread_name("ty-relay-sweep");
    sweep_loop();
  });
}

void RelayHub::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    while (!sessions_.empty()) drop_session_locked(sessions_.begin());
  }
  // The lock is released by now because the sweeper must take mutex_ again to come out of its
  // wait; joining with it held would deadlock.
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::size_t RelayHub::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Storage trouble yields Busy rather than BadTicket, so a good ticket is not reported as bad when
// the look-up itself fails.
AckStatus RelayHub::check_ticket(const ty::protocol::RelayJoin& join) {
  if (join.session_id.empty() || join.ticket.empty()) return AckStatus::BadTicket;
  auto session = storage_.find_session(join.session_id);
  if (!session) {
    core::log_error(kLogTarget, "session look-up failed", {{"error", session.error().message}});
    return AckStatus::Busy;
  }
  if (!*session) return AckStatus::BadTicket;
  const SessionRecord& record = **session;
  if (record.closed || record.expires_ms <= static_cast<std::int64_t>(core::unix_millis())) {
    return AckStatus::BadTicket;
  }
  // Each role has its own ticket: a client ticket never joins as the viewer.
  const std::string& expected =
      join.role == Role::Client ? record.client_ticket_digest : record.viewer_ticket_digest;
  // A record without a digest for this role admits nobody in that role.
  if (expected.empty() || !equal_secrets(secret_digest(join.ticket), expected)) {
    return AckStatus::BadTicket;
  }
  return AckStatus::Ok;
}

std::optional<RelayMembership> RelayHub::join(const ty::protocol::RelayJoin& join,
                                              const std::shared_ptr<RelayEnd>& end,
                                              std::string_view remote) {
  // Runs before mutex_ is taken, so a slow storage look-up does not hold up frames of other
  // sessions.
  AckStatus status = check_ticket(join);
  if (status == AckStatus::BadTicket) {
    // The session id may be anything the caller typed: it is not logged.
    core::log_info("security", "relay join refused: bad ticket",
                   {{"role", role_word(join.role)}, {"remote", remote}});
  }
  std::unique_lock lock(mutex_);
  // Tested under the same lock that stop holds while it empties the map; otherwise an end could be
  // added after that and stay open.
  if (stopped_) status = AckStatus::Busy;
  if (status == AckStatus::Ok) {
    // Creates the entry for the first end. The refusal below needs an end already in place, so it
    // cannot leave an empty session behind.
    RelaySession& session = sessions_[join.session_id];
    Side& own = session.sides[index_of(join.role)];
    Side& other = session.sides[1 - index_of(join.role)];
    if (own.end) {
      // A live end keeps its place; a second join of the same role is refused.
      status = AckStatus::Busy;
      core::log_warn(
          kLogTarget, "relay join refused: role already joined",
          {{"session", session_fingerprint(join.session_id)}, {"role", role_word(join.role)}});
    } else {
      // The place is taken and the Ok queued under one lock: forward needs that lock to find this
      // end, so no peer frame can get ahead of the acknowledgement.
      own.end = end;
      end->send_frame(ack_frame(AckStatus::Ok), {});
      if (other.end) {
        // What the peer sent while alone comes first, in order.
        for (auto& frame : other.backlog) end->send_frame(std::move(frame), {});
        other.backlog.clear();
        other.backlog_bytes = 0;
      } else {
        // Only the first end gets a deadline. It needs no reset when the peer arrives, as the
        // sweeper looks at it only while the other side is empty.
        own.alone_until = std::chrono::steady_clock::now() + settings_.alone_timeout;
      }
      core::log_info(kLogTarget, "relay end joined",
                     {{"session", session_fingerprint(join.session_id)},
                      {"role", role_word(join.role)},
                      {"paired", other.end != nullptr}});
      lock.unlock();
      wake_.notify_all();  // a new lone end may be the next to time out
      return RelayMembership{join.session_id, join.role};
    }
  }
  lock.unlock();
  end->send_frame(ack_frame(status), {});
  end->close();
  return std::nullopt;
}

void RelayHub::forward(const RelayMembership& member, const RelayEnd* from, PassedFrame frame,
                       const std::shared_ptr<FrameCredit>& credit) {
  std::unique_lock lock(mutex_);
  auto found = sessions_.find(member.session_id);
  if (found == sessions_.end()) return;  // already closed: the end does not read on
  Side& own = found->second.sides[index_of(member.role)];
  Side& other = found->second.sides[1 - index_of(member.role)];
  // The session may have been dropped and joined anew under the same id; a late frame from the old
  // end must not enter it.
  if (own.end.get() != from) return;
  if (other.end) {
    // The peer may write the frame to its socket in this call: not under the lock. The
    // frames of the backlog were queued to it (under the lock) when it joined, so they
    // still go first.
    std::shared_ptr<RelayEnd> peer = other.end;
    // The copied pointer keeps the peer alive past this point, even if the session is dropped
    // meanwhile.
    lock.unlock();
    peer->pass_frame(frame, credit);
    return;
  }
  own.backlog_bytes += frame.bytes.size();
  own.backlog.push_back(frame.keep());
  // Reaching a bound is allowed, passing it is not: with backlog_frames at 8, the eighth frame is
  // kept and the ninth closes the end.
  if (own.backlog.size() > settings_.backlog_frames ||
      own.backlog_bytes > settings_.backlog_bytes) {
    core::log_warn(kLogTarget, "relay end closed: backlog full while alone",
                   {{"session", session_fingerprint(member.session_id)},
                    {"role", role_word(member.role)},
                    {"frames", static_cast<std::uint64_t>(own.backlog.size())},
                    {"bytes", static_cast<std::uint64_t>(own.backlog_bytes)}});
    drop_session_locked(found);
    return;
  }
  lock.unlock();
  // keep may have moved the buffer away, but the span still holds its size, so the amount matches
  // what was taken. The wake callback may run inside this call, hence the unlock before it.
  credit->give_back(frame.bytes.size());
}

void RelayHub::leave(const RelayMembership& member, const RelayEnd* end) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(member.session_id);
  if (found == sessions_.end()) return;
  Side& own = found->second.sides[index_of(member.role)];
  if (own.end.get() != end) return;
  core::log_info(
      kLogTarget, "relay end left",
      {{"session", session_fingerprint(member.session_id)}, {"role", role_word(member.role)}});
  drop_session_locked(found);
}

// Ends are closed with mutex_ held, and it is not recursive: a close that called leave on this
// same thread would deadlock. References into the session dangle afterwards.
void RelayHub::drop_session_locked(std::map<std::string, RelaySession>::iterator found) {
  for (Side& side : found->second.sides) {
    if (side.end) side.end->close();
  }
  sessions_.erase(found);
}

// Sleeps until the next storage check or the earliest lone deadline: with a check due in 30 s and
// a lone end due in 10 s, it wakes after 10. An early wake-up does no harm, since both times are
// compared again.
void RelayHub::sweep_loop() {
  auto next_check = std::chrono::steady_clock::now() + settings_.session_check;
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    auto wake_at = next_check;
    for (const auto& [id, session] : sessions_) {
      for (const Side& side : session.sides) {
        const Side& other = &side == &session.sides[0] ? session.sides[1] : session.sides[0];
        if (side.end && !other.end) wake_at = std::min(wake_at, side.alone_until);
      }
    }
    wake_.wait_until(lock, wake_at);
    if (stopped_) break;
    const auto now = std::chrono::steady_clock::now();
    // Both sweeps lock mutex_ themselves.
    lock.unlock();
    close_lone_ends(now);
    if (now >= next_check) {
      close_ended_sessions();
      next_check = now + settings_.session_check;
    }
    lock.lock();
  }
}

void RelayHub::close_lone_ends(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Stepping on first keeps the loop valid, as erasing a map entry invalidates only iterators to
    // that entry.
    auto current = it++;
    const Side* sides = current->second.sides;
    for (std::size_t i = 0; i < 2; ++i) {
      if (sides[i].end && !sides[1 - i].end && sides[i].alone_until <= now) {
        core::log_info(kLogTarget, "relay end closed: peer did not join in time",
                       {{"session", session_fingerprint(current->first)},
                        {"role", role_word(i == 0 ? Role::Client : Role::Viewer)}});
        drop_session_locked(current);
        // sides points into the entry just erased, so it must not be read again.
        break;
      }
    }
  }
}

void RelayHub::close_ended_sessions() {
  // The ids are copied so that storage is asked without the lock; each session is then looked up
  // again, as it may have gone meanwhile.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  const auto now = static_cast<std::int64_t>(core::unix_millis());
  for (const auto& id : ids) {
    auto session = storage_.find_session(id);
    if (!session) continue;  // storage trouble: look again next time
    if (*session && !(*session)->closed && (*session)->expires_ms > now) continue;
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(id); found != sessions_.end()) {
      core::log_info(kLogTarget, "relay session closed: session ended",
                     {{"session", session_fingerprint(id)}});
      drop_session_locked(found);
    }
  }
}

}  // namespace ty::server
