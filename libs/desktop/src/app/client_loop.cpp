// The client role's background loop. Presence, the inbox and the session work
// are not part of this build yet: the loop holds its thread until it is asked
// to stop.
#include <condition_variable>
#include <mutex>

#include "ty/desktop/app/hooks.hpp"

namespace ty::desktop::app {

void run_client_loop(webview::App, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

}  // namespace ty::desktop::app
