#pragma once
// The one application state of the process, shared by every command, the
// background loop and the stream threads. Each mutable field has its own
// lock; nothing locks the object as a whole. A lock that was held while a
// thread failed is poisoned: later lockers get the field's Turkish text.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ty/session/client/client_state.hpp"
#include "ty/core/branding.hpp"
#include "ty/core/config.hpp"
#include "ty/core/guarded_mutex.hpp"
#include "ty/core/paths.hpp"
#include "ty/core/startup_clock.hpp"
#include "ty/desktop/app/client_road.hpp"
#include "ty/desktop/app/command_runner.hpp"
#include "ty/desktop/app/records.hpp"
#include "ty/desktop/app/viewer/viewer_book.hpp"
#include "ty/desktop/app/viewer/viewer_server.hpp"
#include "ty/desktop/capture_settings.hpp"
#include "ty/networking/http_client.hpp"
#include "ty/session/api_client.hpp"
#include "ty/session/channel.hpp"
#include "ty/desktop/chat/chat_history.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/session/relay_link.hpp"
#include "ty/update/fetcher.hpp"
#include "ty/update/process_launcher.hpp"

namespace ty::desktop::app {

enum class AppRole : std::uint8_t { Client = 0, Viewer = 1 };

// "client" or "viewer": the role's name in logs and file names.
std::string_view role_name(AppRole role);

// The previous measurement of the processor share, in 100-ns units.
struct CpuSample {
  bool has_previous = false;
  std::uint64_t process_time = 0;
  std::uint64_t system_kernel_time = 0;  // idle time included
  std::uint64_t system_user_time = 0;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The threads the application starts (background loop, stream threads, exit
// workers). Each gets a stop token; `stop_all` asks them to stop and joins
// them. Threads whose body has returned are joined when the next one starts,
// so a long run with many sessions does not pile up ended threads.
class AppThreads {
 public:
  AppThreads() = default;
  AppThreads(const AppThreads&) = delete;
  AppThreads& operator=(const AppThreads&) = delete;
  ~AppThreads() { stop_all(); }

  // False when the thread cannot be created (or the owner is stopping).
  [[nodiscard]] bool spawn(std::function<void(std::stop_token)> body);
  void stop_all();
  // Threads started and not yet joined.
  std::size_t held();

 private:
  struct Held {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Held> threads_;
};

struct AppState {
  // Read-only after start-up.
  core::AppConfig config;
  core::Branding branding;
  std::string branding_source;
  std::string config_source;
  core::AppPaths paths;

  // The role state: exactly one of the two is present, matching `role`.
  std::unique_ptr<core::GuardedMutex<ty::session::ClientState>> client;
  std::unique_ptr<core::GuardedMutex<ViewerState>> viewer;

  core::GuardedMutex<std::string> directory_status{std::string("idle")};
  core::GuardedMutex<std::optional<ty::session::ChannelState>> channel;
  std::shared_ptr<core::GuardedMutex<CaptureSettings>> capture =
      std::make_shared<core::GuardedMutex<CaptureSettings>>();

  // The live switches: off in every new process and at every session end.
  SharedFlag mouse_enabled = std::make_shared<std::atomic<bool>>(false);
  SharedFlag keyboard_enabled = std::make_shared<std::atomic<bool>>(false);
  SharedFlag files_enabled = std::make_shared<std::atomic<bool>>(false);
  SharedFlag clipboard_enabled = std::make_shared<std::atomic<bool>>(false);
  SharedFlag chat_enabled = std::make_shared<std::atomic<bool>>(false);

  // The file-transfer store (it locks itself), shared with the stream threads.
  std::shared_ptr<files::FileTransfers> transfers;
  // The session's chat messages, shared with the stream threads.
  std::shared_ptr<ChatHistory> chat = std::make_shared<ChatHistory>();
  ty::session::RelayLink relay;
  // (session ID, relay ticket) of the session this process takes part in.
  core::GuardedMutex<std::optional<std::pair<std::string, std::string>>> session_ticket;
  // The stop flag of the running stream thread.
  core::GuardedMutex<std::optional<SharedFlag>> worker;

  // Read whatever state a failed holder left: plain mutexes.
  std::mutex startup_mutex;
  core::StartupClock startup;
  std::mutex cpu_sample_mutex;
  CpuSample cpu_sample;
  std::mutex live_stats_mutex;
  std::optional<LiveStats> live_stats;

  AppRole role = AppRole::Client;

  // The HTTP client and TLS trust of every request to the server and of the
  // session's WebSocket relay; built once at start-up.
  networking::HttpAccess http;

  // What the update commands fetch with and start installers with.
  std::shared_ptr<const update::HttpFetcher> update_fetcher;
  std::shared_ptr<const update::ProcessLauncher> update_launcher;
  // What the viewer role asks the server (viewer role only).
  std::shared_ptr<ViewerServer> viewer_server;

  // The client role's server calls, file chooser, clipboard and bookkeeping.
  ClientRoad road;

  // Serialises the opening of the chat window (commands and stream threads).
  std::mutex chat_window_mutex;
  // Runs the page's commands one at a time, in arrival order.
  CommandRunner commands;
  // The same for the commands that may wait minutes on a server (update
  // checks and downloads), so that the others keep being answered meanwhile.
  CommandRunner slow_commands;
  AppThreads threads;

  bool is_client() const { return role == AppRole::Client; }
  bool is_viewer() const { return role == AppRole::Viewer; }
  // `signaling_url`, or `api_url` when that is empty.
  std::string signaling_base() const;
  // The API at `base`, through `http`.
  ty::session::ApiClient api(std::string_view base) const;
  // The API at signaling_base().
  ty::session::ApiClient signaling_api() const;

  // Stops the command thread and every thread the application started, and
  // waits for them. The state's owner calls it before letting the state go:
  // the command runners keep the state alive until then (a command thread
  // could not join itself if it let go of the state last).
  void shutdown();
};

// The starting values of a role's state: everything of the table that does
// not come from a file (the switches off, no channel, directory "idle").
// Exactly one of `client` and `viewer` must be given, matching `role`.
struct AppStateParts {
  AppRole role = AppRole::Client;
  core::LoadedConfig config;
  core::LoadedBranding branding;
  core::AppPaths paths;
  core::StartupClock startup;
  std::optional<ty::session::ClientState> client;
  std::optional<ViewerState> viewer;
  std::shared_ptr<files::FileTransfers> transfers;
  // The program's HTTP client and TLS trust; when absent, one that trusts the
  // system's roots only.
  std::optional<networking::HttpAccess> http;
  std::shared_ptr<const update::HttpFetcher> update_fetcher;
  std::shared_ptr<const update::ProcessLauncher> update_launcher;
  // The client's server calls and file chooser; the real ones when absent.
  std::shared_ptr<ClientServer> client_server;
  std::shared_ptr<FileChooser> file_chooser;
  // The viewer's server calls; the real ones when absent (viewer role).
  std::shared_ptr<ViewerServer> viewer_server;
};
std::shared_ptr<AppState> make_app_state(AppStateParts parts);

// Why a role's state could not be locked.
enum class RoleStateError : std::uint8_t {
  NotClient,     // "not client": the process runs the other role
  NotViewer,     // "not viewer"
  ClientLocked,  // "İstemci durumu kilitlenemedi": the lock is poisoned
  ViewerLocked,  // "Viewer durumu kilitlenemedi"
};

// The text a command answers with.
std::string_view role_state_error_text(RoleStateError error);

// The role state under its lock.
using ClientGuard = core::GuardedMutex<ty::session::ClientState>::Guard;
using ViewerGuard = core::GuardedMutex<ViewerState>::Guard;
[[nodiscard]] std::expected<ClientGuard, RoleStateError> lock_client_state(AppState& state);
[[nodiscard]] std::expected<ViewerGuard, RoleStateError> lock_viewer_state(AppState& state);

// Takes the running stream thread's stop flag out of its slot and sets it;
// does not wait. Does nothing when the slot is empty or poisoned.
void stop_session_worker(AppState& state);

}  // namespace ty::desktop::app
