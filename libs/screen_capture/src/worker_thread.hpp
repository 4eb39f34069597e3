#pragma once
// A thread of its own that runs the jobs handed to it one at a time. It is
// started with the object and joined by its destructor, which first lets the
// job that is running end.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ty::screen_capture {

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Hands `job` to the thread, once the job handed before it has ended.
  void run(std::function<void()> job);

  // Waits until the job handed over last has ended.
  void wait_idle();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above are ready
};

}  // namespace ty::screen_capture
