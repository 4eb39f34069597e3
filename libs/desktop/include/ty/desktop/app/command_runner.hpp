#pragma once
// The command thread: runs the page's commands one at a time, in the order
// they arrived, away from the window event loop, so that a slow server or a
// download never freezes the windows. Window work inside a command is carried
// to the main thread by the web-view layer.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ty::desktop::app {

class CommandRunner {
 public:
  CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  ~CommandRunner();

  // Queues a job; false once the runner has stopped (the job is dropped).
  bool submit(std::function<void()> job);
  // Finishes the running job, drops the queued ones and joins the thread.
  void stop();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace ty::desktop::app
