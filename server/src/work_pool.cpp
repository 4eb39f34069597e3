/*
 * Worker threads take jobs in order from one deque, and a single mutex guards the deque, the count
 * and the stop flag. submit() refuses work beyond the limit instead of blocking, and stop()
 * discards what waits before it joins the threads.
 */
#include "work_pool.hpp"

#include "ty/core/thread_name.hpp"

namespace ty::server {

// With 4 threads and a queue limit of 10, 14 jobs may be in flight; 0 threads counts as 1.
WorkPool::WorkPool(unsigned threads, std::size_t queue_limit, std::string thread_name)
    : limit_((threads == 0 ? 1 : threads) + queue_limit), thread_name_(std::move(thread_name)) {
  const unsigned count = threads == 0 ? 1 : threads;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  stop();
}

bool WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || in_flight_ >= limit_) return false;
    jobs_.push_back(std::move(job));
    ++in_flight_;
  }
  wake_.notify_one();
  return true;
}

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  // Dropped outside the lock: a job may own things whose release takes other locks.
  dropped.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkPool::run() {
  (void)core::set_current_thread_name(thread_name_);
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    // Releases what the job captured before taking the lock, and before its place is given up to
    // another submit().
    job = nullptr;
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
}

}  // namespace ty::server
