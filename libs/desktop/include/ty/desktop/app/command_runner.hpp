#pragma once
// The command thread: runs the page's commands one at a time, in the order
// they arrived, away from the window event loop, so that a slow server or a
// download never freezes the windows. Window work inside a command is carried
// to the main thread by the web-view layer.
//
// The runner is owned by the state its commands work on, and a thread cannot
// join itself: so the command thread never lets go of what a command kept
// alive. Each job's keep-alive is handed back once the job has returned and
// let go on another thread, by the next submit or by stop after its join.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ty::desktop::app {

class CommandRunner {
 public:
  CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  ~CommandRunner();

  // Queues a job; false once the runner has stopped (the job is dropped).
  // `keep_alive` lives at least until the job has returned.
  [[nodiscard]] bool submit(std::function<void()> job, std::shared_ptr<const void> keep_alive = {});
  // Refuses new jobs, lets the running and the queued ones finish, joins the
  // thread and lets go of the keep-alives. From a command on this runner's own thread it
  // only asks the thread to end; the owner's stop (or destruction) joins it.
  void stop();

 private:
  struct Job {
    std::function<void()> run;
    std::shared_ptr<const void> keep_alive;
  };

  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  // Keep-alives of the jobs that have returned, let go off the command thread.
  std::vector<std::shared_ptr<const void>> spent_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace ty::desktop::app
