#include "ty/desktop/app/command_runner.hpp"

#include "ty/core/logging/log.hpp"

namespace ty::desktop::app {

CommandRunner::CommandRunner() : thread_([this](std::stop_token stop) { run(stop); }) {}

CommandRunner::~CommandRunner() {
  stop();
}

bool CommandRunner::submit(std::function<void()> job, std::shared_ptr<const void> keep_alive) {
  // Let go of at the very end: the last of them may end the runner's owner
  // (which stops and joins this runner from this thread).
  std::vector<std::shared_ptr<const void>> spent;
  {
    std::lock_guard lock(mutex_);
    spent.swap(spent_);
    if (stopped_) return false;
    queue_.push_back(Job{std::move(job), std::move(keep_alive)});
  }
  wake_.notify_one();
  return true;
}

void CommandRunner::stop() {
  // Let go of after everything else here, for the same reason as in submit.
  std::vector<std::shared_ptr<const void>> spent;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  thread_.request_stop();
  // A command that stops its own runner cannot wait for itself.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  std::lock_guard lock(mutex_);
  spent.swap(spent_);
}

void CommandRunner::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Asked to stop, it still runs what is queued.
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job.run();
    } catch (...) {
      // A command must never take the thread down with it; its caller gets
      // the bridge's no-answer text when its responder is dropped.
      core::log_error("ty_desktop", "command failed");
    }
    // The job itself goes here (its responder answers now if it has not);
    // what it kept alive goes back to the runner.
    job.run = nullptr;
    std::lock_guard lock(mutex_);
    spent_.push_back(std::move(job.keep_alive));
  }
}

}  // namespace ty::desktop::app
