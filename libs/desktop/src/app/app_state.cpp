/*
 * Builds the state the application runs on, gives locked access to the part that belongs to its
 * role, and starts and ends its background threads. make_app_state fills in the client or the
 * viewer state by role, and the lock functions report an empty one as the wrong role. A thread
 * started through spawn stays held until a later spawn collects it after its end, or until
 * stop_all, which shutdown calls last, joins it.
 */
#include "ty/desktop/app/app_state.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "ty/session/api.hpp"

namespace ty::desktop::app {

std::string_view role_name(AppRole role) {
  return role == AppRole::Viewer ? "viewer" : "client";
}

// False once stop_all has begun or when the system cannot start a thread. Ended threads are moved
// out under the lock but joined after its release, so held and other spawns do not wait for the
// joins.
bool AppThreads::spawn(std::function<void(std::stop_token)> body) {
  std::vector<Held> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Running threads come first, in no fixed order: of running, ended, running, two stay in
    // `threads_` and one moves to `ended`.
    const auto still_running = std::partition(
        threads_.begin(), threads_.end(),
        [](const Held& held) { return !held.ended->load(std::memory_order_acquire); });
    std::move(still_running, threads_.end(), std::back_inserter(ended));
    threads_.erase(still_running, threads_.end());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(
          Held{flag, std::jthread([flag, body = std::move(body)](std::stop_token stop) {
                 // Marks the thread as done however the body leaves.
                 struct MarkEnded {
                   std::atomic<bool>& ended;
                   // The release store pairs with the acquire load in the partition above.
                   ~MarkEnded() { ended.store(true, std::memory_order_release); }
                 } mark{*flag};
                 body(std::move(stop));
               })});
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Their bodies have returned: these joins only collect the threads.
  ended.clear();
  return true;
}

// The threads are swapped out and joined without the lock, so a body that calls spawn or held on
// its way out cannot deadlock with the join. All are asked to stop before the first join, so they
// wind down side by side. Must not run on one of these threads, which would then join itself.
void AppThreads::stop_all() {
  std::vector<Held> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& held : threads) held.thread.request_stop();
  threads.clear();  // joins
}

// Counts ended threads too, until the next spawn collects them.
std::size_t AppThreads::held() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::string AppState::signaling_base() const {
  return std::string(
      ty::session::signaling_base(config.network.signaling_url, config.network.api_url));
}

ty::session::ApiClient AppState::api(std::string_view base) const {
  return ty::session::ApiClient(std::string(base), http);
}

ty::session::ApiClient AppState::signaling_api() const {
  return api(signaling_base());
}

void AppState::shutdown() {
  commands.stop();
  slow_commands.stop();
  threads.stop_all();
}

std::shared_ptr<AppState> make_app_state(AppStateParts parts) {
  auto state = std::make_shared<AppState>();
  state->config = std::move(parts.config.config);
  state->config_source = std::move(parts.config.source);
  state->branding = std::move(parts.branding.branding);
  state->branding_source = std::move(parts.branding.source);
  state->paths = std::move(parts.paths);
  state->startup = parts.startup;
  state->role = parts.role;
  state->transfers = std::move(parts.transfers);
  state->update_fetcher = std::move(parts.update_fetcher);
  state->update_launcher = std::move(parts.update_launcher);
  // Has to be set before the servers below, whose defaults are built from it.
  state->http = parts.http
                    ? std::move(*parts.http)
                    : networking::make_http_access(std::make_shared<const networking::TlsConfig>());
  state->road.server =
      parts.client_server ? std::move(parts.client_server) : make_client_server(state->http);
  state->road.file_chooser = std::move(parts.file_chooser);
  if (parts.role == AppRole::Viewer) {
    state->viewer_server =
        parts.viewer_server ? std::move(parts.viewer_server) : make_live_viewer_server(state->http);
  }
  // Without `parts.client` the pointer stays null even in the client role, and lock_client_state
  // then answers NotClient.
  if (parts.role == AppRole::Client && parts.client) {
    state->client =
        std::make_unique<core::GuardedMutex<ty::session::ClientState>>(std::move(*parts.client));
  }
  if (parts.role == AppRole::Viewer && parts.viewer) {
    state->viewer = std::make_unique<core::GuardedMutex<ViewerState>>(std::move(*parts.viewer));
  }
  return state;
}

std::string_view role_state_error_text(RoleStateError error) {
  switch (error) {
    case RoleStateError::NotClient:
      return "not client";
    case RoleStateError::NotViewer:
      return "not viewer";
    case RoleStateError::ClientLocked:
      return "İstemci durumu kilitlenemedi";
    case RoleStateError::ViewerLocked:
      return "Viewer durumu kilitlenemedi";
  }
  return "not client";
}

std::expected<ClientGuard, RoleStateError> lock_client_state(AppState& state) {
  if (!state.client) return std::unexpected(RoleStateError::NotClient);
  auto guard = state.client->lock();
  if (!guard) return std::unexpected(RoleStateError::ClientLocked);
  return std::move(*guard);
}

std::expected<ViewerGuard, RoleStateError> lock_viewer_state(AppState& state) {
  if (!state.viewer) return std::unexpected(RoleStateError::NotViewer);
  auto guard = state.viewer->lock();
  if (!guard) return std::unexpected(RoleStateError::ViewerLocked);
  return std::move(*guard);
}

// Sets the worker's stop flag without waiting for the worker to end. The flag is taken out of the
// slot, so a second call finds nothing to stop.
void stop_session_worker(AppState& state) {
  auto slot = state.worker.lock();
  if (!slot) return;
  std::optional<SharedFlag> flag = std::exchange(**slot, std::nullopt);
  if (flag && *flag) (*flag)->store(true);
}

}  // namespace ty::desktop::app
