#pragma once
// The running application as every thread sees it: a copyable handle to the
// managed state, the windows, event emission, the worker pool and the exit.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "ty/webview/context.hpp"
#include "ty/webview/errors.hpp"

namespace ty::webview {

namespace detail {
class Core;
}

// A display as the windowing system reports it, in physical pixels.
struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  double scale_factor = 1.0;
};

struct PhysicalSize {
  unsigned width = 0;
  unsigned height = 0;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

// A window by label. Every call may come from any thread: calls from other
// threads are carried to the main thread and wait for the answer there. A
// call on a window that no longer exists fails with the window error.
class App;

class Window {
 public:
  const std::string& label() const { return label_; }
  // The application the window belongs to.
  App app() const;

  [[nodiscard]] std::expected<void, WebviewError> set_title(std::string_view title) const;
  [[nodiscard]] std::expected<std::string, WebviewError> title() const;
  [[nodiscard]] std::expected<void, WebviewError> show() const;
  [[nodiscard]] std::expected<void, WebviewError> hide() const;
  [[nodiscard]] std::expected<void, WebviewError> minimize() const;
  [[nodiscard]] std::expected<void, WebviewError> unminimize() const;
  [[nodiscard]] std::expected<void, WebviewError> toggle_maximize() const;
  [[nodiscard]] std::expected<bool, WebviewError> is_maximized() const;
  [[nodiscard]] std::expected<bool, WebviewError> is_minimized() const;
  [[nodiscard]] std::expected<bool, WebviewError> is_visible() const;
  [[nodiscard]] std::expected<void, WebviewError> close() const;
  // Starts moving the window with the pointer (after a button press in it).
  [[nodiscard]] std::expected<void, WebviewError> start_dragging() const;
  [[nodiscard]] std::expected<void, WebviewError> set_size(double width,
                                                           double height) const;  // logical
  [[nodiscard]] std::expected<PhysicalSize, WebviewError> inner_size() const;
  [[nodiscard]] std::expected<PhysicalPosition, WebviewError> outer_position() const;
  [[nodiscard]] std::expected<double, WebviewError> scale_factor() const;
  // The monitor that holds most of the window, or none.
  [[nodiscard]] std::expected<std::optional<Monitor>, WebviewError> current_monitor() const;
  [[nodiscard]] std::expected<std::optional<Monitor>, WebviewError> primary_monitor() const;
  // Sends an event to this window's page only. Never blocks.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload already serialised (keys in an order of their own).
  // Text that is not JSON is dropped and logged.
  void emit_json(std::string_view event, std::string payload_json) const;

 private:
  friend class App;
  friend class detail::Core;
  Window(std::shared_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size;          // Resized
  PhysicalPosition position;  // Moved
};

class App {
 public:
  App() = default;  // a handle to nothing: every lookup fails

  // The managed state registered for T, from any thread.
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, WebviewError> state() const {
    auto found = find_state(typeid(T));
    if (!found) return std::unexpected(std::move(found.error()));
    return std::static_pointer_cast<T>(std::move(*found));
  }

  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
  [[nodiscard]] std::expected<Window, WebviewError> create_window(WindowConfig config) const;
  [[nodiscard]] std::expected<std::optional<Monitor>, WebviewError> primary_monitor() const;

  // Sends an event to every window. Never blocks the caller; the payload is
  // serialised before the call returns.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload already serialised (keys in an order of their own).
  // Text that is not JSON is dropped and logged.
  void emit_json(std::string_view event, std::string payload_json) const;

  // Runs `task` on the framework's small worker pool.
  void spawn(std::function<void()> task) const;

  // Queues `job` for the thread of the event loop, where GTK may be used; it
  // is called with false instead when the loop ends first. False, with the
  // job dropped, when the loop is not running.
  [[nodiscard]] bool run_on_main(std::function<void(bool running)> job) const;

  // Ends the event loop; `run` then returns `code`.
  void exit(int code) const;

 private:
  friend class detail::Core;
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  [[nodiscard]] std::expected<std::shared_ptr<void>, WebviewError> find_state(
      const std::type_info& type) const;

  std::shared_ptr<detail::Core> core_;
};

}  // namespace ty::webview
