#include "task_pool.hpp"

#include "ty/core/thread_name.hpp"

namespace ty::webview::detail {

TaskPool::TaskPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back(work, queue_);
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  for (auto& thread : threads_) {
    // The pool can go away from one of its own tasks (the last handle to the
    // application dropped there): that worker finishes on its own.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

void TaskPool::work(std::shared_ptr<Queue> queue) {
  (void)ty::core::set_current_thread_name("ty-webview-task");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->tasks.empty()) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task's failure stays inside it; its responder still answers the page.
    }
  }
}

}  // namespace ty::webview::detail
