/*
 * Runs the application's life on the main thread: run sets up GTK and the web context, opens the
 * configured windows, calls the set-up hook, enters the loop and finally tears everything down in
 * stop. Other threads reach the main thread through post, which queues a job that drain runs from
 * an idle source; running_ and queue_ change together under queue_mutex_, so an accepted job is
 * called exactly once, with true or false. Windows are owned by windows_ and leave it either in
 * stop or through window_destroyed.
 */
#include "core.hpp"

#include <cstdio>
#include <cstdlib>

#include "native_window.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::webview::detail {

namespace {
constexpr const char* kLogTarget = "ty_webview::app";
constexpr std::size_t kTaskWorkers = 2;

// $XDG_DATA_HOME (or ~/.local/share) / identifier / "webview"; nothing when
// neither is known (a shared folder such as /tmp would expose the storage).
std::optional<std::filesystem::path> default_data_directory(const std::string& identifier) {
  std::filesystem::path base;
  // An empty or relative XDG_DATA_HOME is ignored and HOME is tried instead, so the folder never
  // depends on the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  // With HOME=/home/u, no XDG_DATA_HOME and the identifier "demo" this gives
  // /home/u/.local/share/demo/webview.
  return base / (identifier.empty() ? std::string("ty-webview") : identifier) / "webview";
}
}  // namespace

std::string app_url(std::string_view path) {
  std::string url = kAppOrigin;
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

bool is_app_url(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

Core::Core() = default;

Core::~Core() = default;

bool Core::post(std::function<void(bool)> job) {
  std::lock_guard lock(queue_mutex_);
  if (!running_.load()) return false;
  queue_.push_back(std::move(job));
  // One idle source serves the whole queue, so a second is added only after drain has cleared the
  // id. Default priority keeps jobs from waiting behind redraws, as they would at the usual idle
  // priority.
  if (drain_source_ == 0) {
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }
  return true;
}

gboolean Core::drain(gpointer self) {
  auto* core = static_cast<Core*>(self);
  std::deque<std::function<void(bool)>> jobs;
  {
    std::lock_guard lock(core->queue_mutex_);
    // Taking the whole queue and clearing the id under one lock means a later post schedules a new
    // source. The jobs run after the lock is released, because a job that calls post would
    // otherwise deadlock on queue_mutex_.
    jobs.swap(core->queue_);
    core->drain_source_ = 0;
  }
  for (auto& job : jobs) job(core->running_.load());
  return G_SOURCE_REMOVE;
}

void Core::spawn(std::function<void()> task) {
  std::lock_guard lock(pool_mutex_);
  // The pool is created on first use; the lock keeps two callers from creating one each.
  if (!pool_) pool_ = std::make_unique<TaskPool>(kTaskWorkers);
  pool_->submit(std::move(task));
}

void Core::emit(std::string event, std::string payload_json,
                std::optional<std::string> only_label) {
  // deliver_event pastes the payload into a script without quoting it, so it has to be valid JSON
  // before it goes any further.
  if (!nlohmann::json::accept(payload_json)) {
    ty::core::log_warn(kLogTarget, "event payload is not JSON; event dropped", {{"event", event}});
    return;
  }
  // Observers run right here on the calling thread, before the event is queued for the pages.
  for (const auto& observer : event_observers) observer(event, payload_json);
  // The shared pointer in the job keeps this Core alive until the job has run or been dropped.
  auto self = shared_from_this();
  // Without a running loop there is no page to deliver to; observers have it.
  (void)post([self, event = std::move(event), payload = std::move(payload_json),
              only = std::move(only_label)](bool run) {
    if (run) self->deliver_event(event, payload, only ? &*only : nullptr);
  });
}

std::expected<void, WebviewError> Core::start_web_context() {
  auto chosen = data_directory ? data_directory : default_data_directory(context.identifier);
  if (!chosen) return std::unexpected(errors::no_data_folder());
  const std::filesystem::path& base = *chosen;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return std::unexpected(errors::data_folder_failed(base.string(), ec.message()));
  // The mode is replaced, not added to: a folder with 0755 is set to 0700.
  std::filesystem::permissions(base, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  std::string data = base.string();
  std::string cache = (base / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so ours is given up here.
  g_object_unref(manager);
  // Web processes run inside the bubblewrap sandbox.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web_context_, kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Core*>(self)->serve_asset(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (automation) allow_automation();
  return {};
}

WebKitWebView* Core::automation_view(WebKitAutomationSession*, gpointer self) {
  auto* core = static_cast<Core*>(self);
  // A session that asks for a view before a window is open gets none.
  if (core->windows_.empty()) return nullptr;
  return core->windows_.front()->web_view();
}

void Core::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* core = static_cast<Core*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that cannot be read stay 0: "2.1" is reported as 2.1.0, and "1.2.3-beta" as 1.2.3.
  std::sscanf(core->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), core);
}

void Core::allow_automation() {
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  ty::core::log_warn(kLogTarget, "automation allowed on the web context");
  g_signal_connect(web_context_, "automation-started", G_CALLBACK(automation_started), this);
}

std::expected<int, WebviewError> Core::run() {
  // Set before GTK starts, which takes the window class from the program name. A name that is
  // already set is kept.
  if (!context.identifier.empty() && g_get_prgname() == nullptr) {
    g_set_prgname(context.identifier.c_str());
  }
  if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(errors::no_display());
  main_thread_ = std::this_thread::get_id();
  if (auto started = start_web_context(); !started) return std::unexpected(started.error());
  loop_ = g_main_loop_new(nullptr, FALSE);
  // From here on post accepts jobs, so windows and the set-up hook can queue work; it runs once
  // the loop turns, or is called with false by stop.
  running_.store(true);

  std::expected<void, WebviewError> ready{};
  for (const auto& config : context.windows) {
    ready = open_window(config);
    // The first window that fails ends the start; stop below closes those already open.
    if (!ready) break;
  }
  if (ready && setup_hook) {
    App handle = app();
    try {
      ready = setup_hook(handle);
    } catch (...) {
      ready = std::unexpected(errors::setup_failed("the set-up hook failed"));
    }
  }
  // An exit requested, or the last window closed, during set-up ends the run
  // here: a quit before the loop starts would be lost. A context without
  // windows runs until an exit request.
  bool all_closed = windows_.empty() && !context.windows.empty();
  if (ready && !exit_requested_ && !all_closed) g_main_loop_run(loop_);
  stop();
  if (!ready) return std::unexpected(ready.error());
  return exit_code_;
}

void Core::stop() {
  std::deque<std::function<void(bool)>> jobs;
  {
    // Clearing running_ under the queue lock means no post can add a job after the swap, so none
    // is left without its call.
    std::lock_guard lock(queue_mutex_);
    running_.store(false);
    jobs.swap(queue_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  for (auto& job : jobs) job(false);
  stopping_ = true;
  while (!windows_.empty()) {
    auto last = std::move(windows_.back());
    // The window leaves the list before it is destroyed, so a lookup made during its destruction
    // cannot find it.
    windows_.pop_back();
    last.reset();
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  web_context_ = nullptr;
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  loop_ = nullptr;
}

std::expected<void, WebviewError> Core::open_window(const WindowConfig& config) {
  if (find_window(config.label) != nullptr)
    return std::unexpected(errors::window_exists(config.label));
  if (config.label.empty()) return std::unexpected(errors::window_without_label());
  // The window joins the list once its constructor has returned; until then find_window does not
  // know its label.
  windows_.push_back(std::make_unique<NativeWindow>(*this, config));
  ty::core::log_debug(kLogTarget, "window created", {{"window", config.label}});
  return {};
}

NativeWindow* Core::find_window(std::string_view label) {
  for (auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

void Core::request_exit(int code) {
  // Remembered as well as passed to the loop, because run checks it when the request comes before
  // the loop has started.
  exit_requested_ = true;
  exit_code_ = code;
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void Core::deliver_event(const std::string& event, const std::string& payload_json,
                         const std::string* only_label) {
  // For the event "tick" with payload {"n":1} the call reads
  // window.__TY_DISPATCH__("tick",{"n":1}); the && guard makes it a no-op on a page without the
  // dispatcher.
  std::string script = "window.__TY_DISPATCH__&&window.__TY_DISPATCH__(" + json_text(event) + "," +
                       payload_json + ");";
  for (auto& window : windows_) {
    if (only_label != nullptr && window->label() != *only_label) continue;
    auto it = window->listeners.find(event);
    if (it == window->listeners.end() || it->second <= 0) continue;
    window->run_script(script);
  }
}

void Core::fire_window_event(const std::string& label, const WindowEvent& event) {
  if (stopping_) return;
  Window handle = window_handle(label);
  for (auto& handler : window_event_handlers) {
    // Caught for each handler, so one failure neither skips the handlers after it nor unwinds
    // through the GTK code that emitted the signal.
    try {
      handler(handle, event);
    } catch (...) {
      ty::core::log_error(kLogTarget, "window event handler failed", {{"window", label}});
    }
  }
}

void Core::window_destroyed(NativeWindow* window) {
  // Copied first, because the window is freed below and the label is still needed for the
  // Destroyed event.
  std::string label = window->label();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == window) {
      auto owned = std::move(*it);
      windows_.erase(it);
      owned.reset();
      break;
    }
  }
  if (stopping_) return;
  fire_window_event(label, WindowEvent{WindowEventKind::Destroyed, {}, {}});
  // Checked after the handlers have run, so a handler that opens another window keeps the loop
  // going.
  if (windows_.empty() && loop_ != nullptr) {
    if (!exit_requested_) exit_code_ = 0;
    g_main_loop_quit(loop_);
  }
}

}  // namespace ty::webview::detail
