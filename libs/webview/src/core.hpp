#pragma once
// The shared heart of one application: what the builder configured, the
// hand-over of work to the main thread, and (on the main thread) the windows
// and the event loop.
#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <webkit2/webkit2.h>

#include "json_text.hpp"
#include "task_pool.hpp"
#include "ty/webview/builder.hpp"
#include "ty/webview/errors.hpp"

namespace ty::webview::detail {

class NativeWindow;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core();
  ~Core();

  // Set by the builder before `run`, read-only afterwards.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  std::vector<WindowEventHandler> window_event_handlers;
  SetupHook setup_hook;
  std::vector<EventObserver> event_observers;
  std::optional<std::filesystem::path> data_directory;
  bool automation = false;
  Context context;

  App app() { return App(shared_from_this()); }
  Window window_handle(std::string label) { return Window(shared_from_this(), std::move(label)); }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool running() const { return running_.load(); }

  // Queues `job` for the main thread without waiting. The job is called with
  // true there, or with false on the main thread if the loop ends first.
  // Returns false (and drops the job) when the loop is not running.
  [[nodiscard]] bool post(std::function<void(bool run)> job);

  // Runs `fn` on the main thread and waits for its answer.
  template <class R>
  std::expected<R, WebviewError> call(std::function<std::expected<R, WebviewError>()> fn) {
    if (on_main_thread()) {
      if (!running()) return std::unexpected(errors::loop_not_running());
      return fn();
    }
    auto promise = std::make_shared<std::promise<std::expected<R, WebviewError>>>();
    auto future = promise->get_future();
    bool queued = post([promise, fn = std::move(fn)](bool run) {
      if (run) {
        promise->set_value(fn());
      } else {
        promise->set_value(std::unexpected(errors::loop_not_running()));
      }
    });
    if (!queued) return std::unexpected(errors::loop_not_running());
    return future.get();
  }

  void spawn(std::function<void()> task);

  // Queues an event for every window, or for one; never blocks. A payload
  // that is not JSON text is dropped.
  void emit(std::string event, std::string payload_json, std::optional<std::string> only_label);

  // The event loop; on the main thread, once per builder.
  std::expected<int, WebviewError> run();

  // ---- main thread only ----
  std::expected<void, WebviewError> open_window(const WindowConfig& config);
  NativeWindow* find_window(std::string_view label);
  void request_exit(int code);
  // Sends an event to every window whose page listens to it, or to one window.
  void deliver_event(const std::string& event, const std::string& payload_json,
                     const std::string* only_label = nullptr);
  void fire_window_event(const std::string& label, const WindowEvent& event);
  void window_destroyed(NativeWindow* window);
  // One call from a window's page (see bridge.cpp).
  void handle_call(NativeWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  // Serves one request for the application scheme (see asset_scheme.cpp).
  void serve_asset(WebKitURISchemeRequest* request);
  WebKitWebContext* web_context() const { return web_context_; }

 private:
  static gboolean drain(gpointer self);
  std::expected<void, WebviewError> start_web_context();
  // Hands WebDriver sessions the first window's view (see Builder::allow_automation).
  void allow_automation();
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self);
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self);
  void stop();

  std::thread::id main_thread_;
  std::atomic<bool> running_{false};
  std::mutex queue_mutex_;
  std::deque<std::function<void(bool)>> queue_;
  guint drain_source_ = 0;

  std::mutex pool_mutex_;
  std::unique_ptr<TaskPool> pool_;

  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool stopping_ = false;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<NativeWindow>> windows_;
};

// The origin of the application's pages and the address of one of its paths.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";
std::string app_url(std::string_view path);
bool is_app_url(std::string_view uri);

}  // namespace ty::webview::detail
