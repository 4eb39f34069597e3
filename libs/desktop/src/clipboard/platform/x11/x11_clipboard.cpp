// The system clipboard on X11: one worker thread with its own connection and
// hidden window reads the CLIPBOARD selection and, once this program wrote a
// text, owns it and serves it to other programs until one of them takes it.
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "clipboard/platform/x11/selection_owner.hpp"
#include "clipboard/platform/x11/selection_reader.hpp"
#include "clipboard/platform/x11/xcb_link.hpp"
#include "ty/desktop/clipboard/system_clipboard.hpp"

namespace ty::desktop {
namespace {

using protocol::ClipboardError;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, ClipboardError>;

// How long other programs may leave a piece of a large text unread.
constexpr int kStallAnswerTimes = 5;

class X11Clipboard final : public SystemClipboard {
 public:
  X11Clipboard(std::unique_ptr<x11::XcbLink> link, const SystemClipboardOptions& options)
      : link_(std::move(link)),
        answer_timeout_(options.answer_timeout),
        owner_(*link_, options.piece_bytes, kStallAnswerTimes * options.answer_timeout),
        reader_(
            *link_, [this](const xcb_generic_event_t& event) { owner_.on_event(event); },
            options.answer_timeout),
        worker_([this](std::stop_token stop) { run(stop); }) {}

  ~X11Clipboard() override {
    worker_.request_stop();
    link_->wake();
    worker_.join();
  }

  std::expected<std::string, ClipboardError> read_text() override {
    return submit(Command::Read, {});
  }

  std::expected<void, ClipboardError> write_text(std::string_view text) override {
    auto done = submit(Command::Write, std::string(text));
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  struct Command {
    enum Kind { Read, Write } kind;
    std::string text;
    std::promise<Outcome> done;
  };

  Outcome submit(Command::Kind kind, std::string text) {
    auto command = std::make_unique<Command>(Command{kind, std::move(text), {}});
    auto result = command->done.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return std::unexpected(ClipboardError::Unavailable);
      queue_.push_back(std::move(command));
    }
    link_->wake();
    // The worker bounds every step by the answer time; this only guards
    // against an X server that stopped replying altogether.
    if (result.wait_for(answer_timeout_ * 20 + std::chrono::seconds(2)) !=
        std::future_status::ready) {
      return std::unexpected(ClipboardError::Unavailable);
    }
    return result.get();
  }

  std::unique_ptr<Command> take_command() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return nullptr;
    auto command = std::move(queue_.front());
    queue_.pop_front();
    return command;
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto command = take_command()) {
        command->done.set_value(execute(*command, stop));
        continue;
      }
      const auto deadline = owner_.next_deadline().value_or(Clock::now() + std::chrono::hours(1));
      if (link_->broken()) {
        link_->wait_for_wake_up(deadline);
        continue;
      }
      auto [what, event] = link_->wait(deadline);
      if (event) owner_.on_event(*event);
      owner_.drop_stalled(Clock::now());
    }
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& command : queue_)
      command->done.set_value(std::unexpected(ClipboardError::Unavailable));
    queue_.clear();
  }

  Outcome execute(Command& command, std::stop_token stop) {
    if (link_->broken()) return std::unexpected(ClipboardError::Unavailable);
    if (command.kind == Command::Read) {
      if (owner_.owns() && still_owner()) return owner_.text();
      return reader_.read(stop);
    }
    return take_selection(std::move(command.text), stop);
  }

  // Whether the server still names our window as the clipboard's owner. A
  // program that copied a moment ago may not have reached us yet as a
  // SelectionClear; its text, not our old one, is what a paste gets now.
  bool still_owner() {
    if (server_names_us_owner()) return true;
    owner_.lose();
    return false;
  }

  // Asks the server (a round trip) whether our window owns the clipboard.
  bool server_names_us_owner() {
    xcb_connection_t* connection = link_->connection();
    x11::ReplyPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, link_->atoms().clipboard), nullptr));
    return owner && owner->owner == link_->window();
  }

  Outcome take_selection(std::string text, std::stop_token stop) {
    const auto time = reader_.server_time(stop);
    if (!time) return std::unexpected(ClipboardError::Unavailable);
    xcb_set_selection_owner(link_->connection(), link_->window(), link_->atoms().clipboard, *time);
    if (!server_names_us_owner()) return std::unexpected(ClipboardError::Unavailable);
    owner_.take(std::move(text), *time);
    return std::string();
  }

  std::unique_ptr<x11::XcbLink> link_;
  std::chrono::milliseconds answer_timeout_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Command>> queue_;  // guarded by mutex_
  bool stopped_ = false;                        // guarded by mutex_
  // Used by the worker only.
  x11::SelectionOwner owner_;
  x11::SelectionReader reader_;
  std::jthread worker_;  // last: starts once everything above exists
};

}  // namespace

std::expected<std::unique_ptr<SystemClipboard>, ClipboardError> open_system_clipboard(
    const SystemClipboardOptions& options) {
  auto link = x11::XcbLink::connect(options.display);
  if (!link) return std::unexpected(link.error());
  return std::make_unique<X11Clipboard>(std::move(*link), options);
}

}  // namespace ty::desktop
