#pragma once
// One thread that runs the storage part of requests in batches: the requests queued
// while a batch runs go together into the next one, whose changes the storage commits
// in one go (Storage::run_grouped). The threads that queue them go on with other
// work meanwhile; each request learns of the commit that holds its changes through
// its callback.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "storage.hpp"

namespace ty::server {

class WriteBatches {
 public:
  // Makes the request's storage calls: true keeps its changes. Does not throw.
  using Run = std::function<bool()>;
  // Called on the batches' thread once the batch is committed, with the commit's
  // outcome for this request (success also for changes it dropped).
  using Done = std::function<void(StorageResult<void>)>;

  // The most requests in one batch.
  static constexpr std::size_t kMaxBatch = 128;

  explicit WriteBatches(Storage& storage);
  ~WriteBatches();
  WriteBatches(const WriteBatches&) = delete;
  WriteBatches& operator=(const WriteBatches&) = delete;

  // Queues the request. Once stopped, `done` is called at once with an error and
  // `run` never.
  void submit(Run run, Done done);

  // Runs what is queued, then ends the thread. Idempotent.
  void stop();

 private:
  struct Queued {
    Run run;
    Done done;
  };
  void loop();

  Storage& storage_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ty::server
