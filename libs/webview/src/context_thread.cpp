/*
 * Runs a caller-supplied factory for the Context on a separate thread whose stack size is set
 * explicitly, and waits for it. A Job on the caller's stack carries the factory in and the result
 * out; an empty result after the join means the factory threw.
 */
#include "ty/webview/context_thread.hpp"

#include <pthread.h>

#include <optional>

#include "ty/core/thread_name.hpp"

namespace ty::webview {

std::string to_string(ContextBuildError error) {
  switch (error) {
    case ContextBuildError::ThreadNotCreated:
      return "unable to create thread with 8MiB stack";
    case ContextBuildError::BuildFailed:
      return "failed to build the application context";
  }
  return "failed to build the application context";
}

namespace {
struct Job {
  std::function<Context()> make;
  std::optional<Context> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  (void)ty::core::set_current_thread_name("ty-context");
  // An exception leaving a thread's start routine would end the process, so it becomes an empty
  // result here.
  try {
    job->result = job->make();
  } catch (...) {
    job->result.reset();  // out of memory while assembling the tables
  }
  return nullptr;
}
}  // namespace

std::expected<Context, ContextBuildError> build_context_on_thread(std::function<Context()> make) {
  Job job{std::move(make), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ContextBuildError::ThreadNotCreated);
  pthread_t thread;
  bool created = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                 pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return std::unexpected(ContextBuildError::ThreadNotCreated);
  // The join keeps job alive while run_job uses it and makes its result visible here.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextBuildError::BuildFailed);
  return std::move(*job.result);
}

}  // namespace ty::webview
