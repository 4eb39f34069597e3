#pragma once
// Two file-transfer stores joined by an in-process channel that can drop,
// reorder, delay and rewrite messages, with a clock the test moves by hand.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ty/desktop/files/file_channel.hpp"
#include "ty/desktop/files/transfer_progress.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/protocol/files/file_control.hpp"
#include "ty/protocol/files/rft1_frame.hpp"

namespace ty::desktop::files::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeClock {
 public:
  MonotonicClock::time_point now() const { return now_; }
  void advance(std::chrono::milliseconds step) { now_ += step; }
  ClockSource source() {
    return [this] { return now_; };
  }

 private:
  MonotonicClock::time_point now_ = MonotonicClock::time_point{} + std::chrono::hours(1);
};

// One direction: what one store sends, waiting to be handed to the other.
class InProcessChannel final : public FileChannel {
 public:
  // Decides per message (numbered from 0 in send order) whether it is lost.
  std::function<bool(const Bytes&, std::size_t index)> drop;
  // May rewrite a message before it is queued.
  std::function<void(Bytes&)> rewrite;
  // Deliver each round's messages in reverse order.
  bool reorder = false;
  // Hold each message back this many rounds.
  std::size_t delay_rounds = 0;
  // Make send_message report failure (nothing is queued).
  bool refuse = false;

  bool send_message(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (refuse) return false;
    Bytes bytes(message.begin(), message.end());
    sent_.push_back(bytes);
    const std::size_t index = count_++;
    if (drop && drop(bytes, index)) return true;  // gone on the way
    if (rewrite) rewrite(bytes);
    queue_.push_back({std::move(bytes), round_ + delay_rounds});
    return true;
  }
  std::string session_id() const override { return session; }
  // The session this channel belongs to.
  std::string session = "5e55104e-0000-4000-8000-000000000001";

  // The messages due this round, in delivery order.
  std::vector<Bytes> deliver() {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> due;
    std::deque<Pending> kept;
    for (auto& pending : queue_) {
      if (pending.due_round <= round_)
        due.push_back(std::move(pending.bytes));
      else
        kept.push_back(std::move(pending));
    }
    queue_ = std::move(kept);
    ++round_;
    if (reorder) std::reverse(due.begin(), due.end());
    return due;
  }

  // Everything the store handed in, lost or not.
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The control messages among them.
  std::vector<protocol::files::FileControl> sent_controls() const {
    std::vector<protocol::files::FileControl> out;
    for (const Bytes& bytes : sent()) {
      if (auto control = protocol::files::decode_control_frame(bytes))
        out.push_back(std::move(*control));
    }
    return out;
  }
  std::size_t data_frames_sent() const {
    std::size_t n = 0;
    for (const Bytes& bytes : sent())
      n += protocol::files::rft1_frame_kind(bytes) == protocol::files::Rft1Kind::Data;
    return n;
  }
  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  bool idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 private:
  struct Pending {
    Bytes bytes;
    std::size_t due_round;
  };
  mutable std::mutex mutex_;
  std::deque<Pending> queue_;
  std::vector<Bytes> sent_;
  std::size_t count_ = 0;
  std::size_t round_ = 0;
};

struct AuditCall {
  std::string session_id;
  std::string action;
  std::string detail;
};

// One end: its store, what it sends, what it showed.
struct End {
  End(std::filesystem::path base, bool serves, FakeClock& clock, ProtectedFolders guard = {},
      RootSources roots = {})
      : store(FileStoreOptions{std::move(base), serves, std::move(guard), std::move(roots)},
              clock.source(),
              [this](std::string_view session, std::string_view action, std::string_view detail) {
                audits.push_back({std::string(session), std::string(action), std::string(detail)});
                // The post goes to a server that may be slow: the store must
                // not be locked meanwhile (this would wait forever if it were).
                EXPECT_TRUE(store.list_transfers().has_value());
              }) {}

  FileTransfers store;
  InProcessChannel out;
  bool files_enabled = true;
  std::vector<FileTransferView> views;
  std::vector<FileUiNotice> notices;
  std::vector<AuditCall> audits;

  void take(FileEffects effects) {
    views.insert(views.end(), effects.views.begin(), effects.views.end());
    notices.insert(notices.end(), effects.notices.begin(), effects.notices.end());
  }
  // The last view of a transfer with this status, if any.
  const FileTransferView* last(std::string_view id, std::string_view status) const {
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
      if (it->transfer_id == id && it->status == status) return &*it;
    }
    return nullptr;
  }
};

// The client (serves files) and the viewer, ticking in turn like the stream
// threads: each round both pump, then each handles what arrived.
struct Session {
  Session(const std::filesystem::path& client_base, const std::filesystem::path& viewer_base,
          ProtectedFolders client_guard = {})
      : client(client_base, true, clock, std::move(client_guard)),
        viewer(viewer_base, false, clock) {}

  FakeClock clock;
  End client;
  End viewer;
  std::chrono::milliseconds step{100};

  void round() {
    client.take(client.store.tick(client.out, client.files_enabled));
    viewer.take(viewer.store.tick(viewer.out, viewer.files_enabled));
    for (const Bytes& message : client.out.deliver())
      viewer.take(viewer.store.dispatch_file_frame(message, viewer.files_enabled, viewer.out));
    for (const Bytes& message : viewer.out.deliver())
      client.take(client.store.dispatch_file_frame(message, client.files_enabled, client.out));
    clock.advance(step);
  }

  // Rounds until `done` holds; false when it never did.
  bool run_until(const std::function<bool()>& done, int max_rounds = 5000) {
    for (int i = 0; i < max_rounds; ++i) {
      if (done()) return true;
      round();
    }
    return done();
  }

  // Sends a frame from one end as its command would.
  static void send(End& from, const std::expected<Bytes, FileError>& frame) {
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(from.out.send_message(*frame));
  }
};

}  // namespace ty::desktop::files::testing
