// The background loops of the two roles. The presence, inbox and session
// work of the client and the redeem work of the viewer are not part of this
// build yet: each loop holds its thread until it is asked to stop.
#include <condition_variable>
#include <mutex>

#include "ty/desktop/app/hooks.hpp"

namespace ty::desktop::app {

namespace {
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}
}  // namespace

void run_client_loop(webview::App, std::stop_token stop) {
  wait_for_stop(stop);
}

void run_viewer_loop(webview::App, std::stop_token stop) {
  wait_for_stop(stop);
}

}  // namespace ty::desktop::app
