/*
 * Callers queue pairs of callbacks, and one thread moves up to kMaxBatch of them at a time through
 * Storage::run_grouped, then reports each outcome. The mutex guards only the queue and the stop
 * flag; storage work and callbacks run without it.
 */
#include "write_batches.hpp"

#include <vector>

#include "ty/core/thread_name.hpp"

namespace ty::server {

WriteBatches::WriteBatches(Storage& storage) : storage_(storage) {
  thread_ = std::thread([this] { loop(); });
}

WriteBatches::~WriteBatches() {
  stop();
}

void WriteBatches::submit(Run run, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Queued{std::move(run), std::move(done)});
      // Only the step from empty to one needs a wake-up: the thread does not sleep while the queue
      // holds anything.
      if (queue_.size() == 1) wake_.notify_one();
      return;
    }
  }
  done(std::unexpected(StorageError{"server stopping"}));
}

void WriteBatches::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WriteBatches::loop() {
  (void)core::set_current_thread_name("ty-db-writes");
  std::vector<Queued> batch;
  std::vector<GroupedRequest> grouped;
  batch.reserve(kMaxBatch);
  grouped.reserve(kMaxBatch);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Checks the queue and not stopping_, so requests queued before the stop still run.
    if (queue_.empty()) return;  // stopping, nothing left
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    for (auto& queued : batch) grouped.push_back(GroupedRequest{std::move(queued.run), {}});
    storage_.run_grouped(grouped);
    // grouped was filled in batch order, so index i is the same request in both.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(grouped[i].outcome));
    batch.clear();
    grouped.clear();
    lock.lock();
  }
}

}  // namespace ty::server
