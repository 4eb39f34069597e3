#pragma once
// A fixed set of threads with a bounded queue, for work that must not hold up the
// request threads (password hashing). A job that finds the queue full is refused at
// once, which bounds both the waiting and the memory that the work can take.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ty::server {

class WorkPool {
 public:
  // `threads` workers (at least one); at most `queue_limit` jobs wait beside the ones
  // running. Threads are named `thread_name`.
  WorkPool(unsigned threads, std::size_t queue_limit, std::string thread_name);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues the job; false (and the job dropped unrun) when every thread is busy and
  // the queue is full, or the pool is stopping.
  bool submit(std::function<void()> job);

  // Drops the jobs that wait, lets the running ones finish and joins the threads.
  // Idempotent.
  void stop();

 private:
  void run();

  const std::size_t limit_;  // jobs running and waiting together
  std::size_t in_flight_ = 0;
  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ty::server
