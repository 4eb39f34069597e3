#pragma once
// An AppState of either role in a private data folder, registered on a
// web-view builder that is never run, and a way to call a command through
// the real bridge and wait for its reply.
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "ty/core/config.hpp"
#include "ty/core/strict_json.hpp"
#include "ty/desktop/app/app_state.hpp"
#include "ty/desktop/app/command_table.hpp"
#include "ty/identity/data_protection.hpp"
#include "ty/testing/temp_dir.hpp"
#include "ty/webview/builder.hpp"

namespace ty::desktop::app::testing {

struct CallResult {
  bool handled = false;
  bool answered = false;
  webview::Reply reply;
};

class AppFixture {
 public:
  // `http` is what the state speaks to servers with; by default a client
  // that trusts the system's roots only.
  explicit AppFixture(AppRole role, core::AppConfig config = {},
                      std::optional<networking::HttpAccess> http = std::nullopt) {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    AppStateParts parts;
    parts.role = role;
    parts.config = core::LoadedConfig{std::move(config), "embedded:config/app.toml"};
    parts.branding.branding.app_name = "Tessary";
    parts.branding.branding.short_name = "TY";
    parts.branding.source = "embedded:config/branding.json";
    parts.paths = {dir_.path() / "d", dir_.path() / "c", dir_.path() / "d" / "logs"};
    std::filesystem::create_directories(parts.paths.logs_dir);
    parts.startup = core::StartupClock::start();
    parts.startup.mark_ready();
    if (role == AppRole::Client) {
      auto client = ty::session::ClientState::create(parts.paths.data_dir / "device-identity.json");
      if (client) parts.client.emplace(std::move(*client));
    } else {
      auto book = load_viewer_book(parts.paths.data_dir / "viewer-book.json",
                                   ty::identity::user_key_protection(dir_.path() / "user.key"));
      if (book) parts.viewer.emplace(std::move(*book));
    }
    parts.transfers =
        files::create_transfer_store(parts.paths.data_dir, role == AppRole::Client, {}, {});
    parts.http = std::move(http);
    state_ = make_app_state(std::move(parts));
    (void)builder_.manage<AppState>(state_);  // a new builder takes its first state
    builder_.observe_events([events = events_](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events->mutex);
      events->seen.emplace_back(std::string(name), std::string(payload));
    });
  }
  ~AppFixture() { state_->shutdown(); }

  AppState& state() { return *state_; }
  std::shared_ptr<AppState> state_ptr() const { return state_; }
  webview::App app() const { return builder_.app(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The events emitted so far, as (name, payload JSON), oldest first.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->seen;
  }
  void clear_events() {
    std::lock_guard lock(events_->mutex);
    events_->seen.clear();
  }

  // Calls `command` with a JSON argument text (or raw bytes) and waits for the reply.
  CallResult call(const std::string& command, std::string_view args_json = "{}") {
    auto args = core::json::parse(args_json);
    return call_with(
        command, args ? webview::Payload{std::move(*args)} : webview::Payload{core::json::Value{}});
  }

  CallResult call_bytes(const std::string& command) {
    return call_with(command, webview::Payload{std::vector<std::uint8_t>{1, 2, 3}});
  }

  // Starts a call and returns the future of its reply; the call stays queued.
  std::future<webview::Reply> start(const std::string& command, std::string_view args_json = "{}") {
    auto done = std::make_shared<std::promise<webview::Reply>>();
    auto future = done->get_future();
    webview::Responder responder(
        command, [done](webview::Reply reply) { done->set_value(std::move(reply)); });
    auto args = core::json::parse(args_json);
    webview::Invoke invoke(command, webview::Payload{std::move(*args)}, "main", app(), responder);
    if (!invoke_handler(invoke)) done->set_value(webview::Reply{false, {}, "unhandled"});
    return future;
  }

 private:
  CallResult call_with(const std::string& command, webview::Payload payload) {
    auto done = std::make_shared<std::promise<webview::Reply>>();
    auto future = done->get_future();
    webview::Responder responder(
        command, [done](webview::Reply reply) { done->set_value(std::move(reply)); });
    webview::Invoke invoke(command, std::move(payload), "main", app(), responder);
    CallResult result;
    result.handled = invoke_handler(invoke);
    if (!result.handled) return result;
    result.reply = future.get();
    result.answered = true;
    return result;
  }

  struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
  };
  ty::testing::TempDir dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  webview::Builder builder_;
  std::shared_ptr<AppState> state_;
};

}  // namespace ty::desktop::app::testing
