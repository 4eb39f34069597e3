#include "ty/desktop/app/command_runner.hpp"

#include "ty/core/logging/log.hpp"

namespace ty::desktop::app {

CommandRunner::CommandRunner() : thread_([this](std::stop_token stop) { run(stop); }) {}

CommandRunner::~CommandRunner() {
  stop();
}

bool CommandRunner::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void CommandRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) {
    // The last owner of the state may let it go from inside a command.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

void CommandRunner::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A command must never take the thread down with it; its caller gets
      // the bridge's no-answer text when its responder is dropped.
      core::log_error("ty_desktop", "command failed");
    }
  }
}

}  // namespace ty::desktop::app
