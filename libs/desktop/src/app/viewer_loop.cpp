// The viewer role's background loop. Redeeming a session and following it are
// not part of this build yet: the loop holds its thread until it is asked to
// stop.
#include <condition_variable>
#include <mutex>

#include "ty/desktop/app/hooks.hpp"

namespace ty::desktop::app {

void run_viewer_loop(webview::App, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

}  // namespace ty::desktop::app
