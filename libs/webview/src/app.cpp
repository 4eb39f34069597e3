// The application and window handles: every operation is carried to the main
// thread when it is called from another one.
#include <cxxabi.h>

#include <cstdlib>

#include "core.hpp"
#include "native_window.hpp"

namespace ty::webview {

namespace {
using detail::Core;
using detail::NativeWindow;

// Shared path of the Window methods that return a result: it takes the label to the main thread,
// finds the window there and runs `body` on it. The lookup sits inside the job because the window
// may close while the job waits. A handle to "main" used after that window is gone gets
// window_not_found instead of a dangling pointer. `label` and `body` are captured by value, so the
// job holds no reference to the caller's variables.
template <class R, class F>
std::expected<R, WebviewError> on_window(const std::shared_ptr<Core>& core,
                                         const std::string& label, F body) {
  // A default-constructed handle has no core. It reports the same error as a closed window, so
  // callers have one case to handle.
  if (!core) return std::unexpected(errors::window_not_found(label));
  return core->call<R>([core, label, body]() -> std::expected<R, WebviewError> {
    NativeWindow* window = core->find_window(label);
    if (window == nullptr) return std::unexpected(errors::window_not_found(label));
    // A void body yields no value to wrap, so success is returned separately as an empty expected.
    if constexpr (std::is_void_v<R>) {
      body(*window);
      return {};
    } else {
      return body(*window);
    }
  });
}

// Turns a mangled name into the one written in source, for example "i" into "int". If demangling
// fails, the mangled name is used, so the error text still names the type.
std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  // The demangler allocates its result with malloc, so it is freed here, after the copy into
  // `out`. Freeing null after a failure does nothing.
  std::free(name);
  return out;
}
}  // namespace

namespace detail {
// Defined in bridge.cpp. Keep the return type identical there: it is not part of the mangled name
// of an ordinary function, so a mismatch would still link.
std::optional<Monitor> primary_monitor_of_display();
}

App Window::app() const {
  return core_ ? core_->app() : App{};
}

// The view is copied into an owned string because the job may run on another thread and GTK needs
// a terminated C string.
std::expected<void, WebviewError> Window::set_title(std::string_view title) const {
  return on_window<void>(core_, label_, [title = std::string(title)](NativeWindow& w) {
    gtk_window_set_title(w.gtk_window(), title.c_str());
  });
}

std::expected<std::string, WebviewError> Window::title() const {
  return on_window<std::string>(core_, label_, [](NativeWindow& w) {
    // GTK keeps ownership of this text, so it is copied while still on the main thread. An unset
    // title is null and becomes an empty string.
    const char* title = gtk_window_get_title(w.gtk_window());
    return std::string(title != nullptr ? title : "");
  });
}

std::expected<void, WebviewError> Window::show() const {
  return on_window<void>(core_, label_,
                         [](NativeWindow& w) { gtk_widget_show(GTK_WIDGET(w.gtk_window())); });
}

std::expected<void, WebviewError> Window::hide() const {
  return on_window<void>(core_, label_,
                         [](NativeWindow& w) { gtk_widget_hide(GTK_WIDGET(w.gtk_window())); });
}

std::expected<void, WebviewError> Window::minimize() const {
  return on_window<void>(core_, label_,
                         [](NativeWindow& w) { gtk_window_iconify(w.gtk_window()); });
}

std::expected<void, WebviewError> Window::unminimize() const {
  return on_window<void>(core_, label_,
                         [](NativeWindow& w) { gtk_window_deiconify(w.gtk_window()); });
}

std::expected<void, WebviewError> Window::toggle_maximize() const {
  return on_window<void>(core_, label_, [](NativeWindow& w) { w.toggle_maximize(); });
}

std::expected<bool, WebviewError> Window::is_maximized() const {
  return on_window<bool>(core_, label_, [](NativeWindow& w) { return w.is_maximized(); });
}

std::expected<bool, WebviewError> Window::is_minimized() const {
  return on_window<bool>(core_, label_, [](NativeWindow& w) { return w.is_minimized(); });
}

std::expected<bool, WebviewError> Window::is_visible() const {
  return on_window<bool>(core_, label_, [](NativeWindow& w) { return w.is_visible(); });
}

// Asks for the close as the title bar button would. Success means the request was made, not that
// the window has already gone.
std::expected<void, WebviewError> Window::close() const {
  return on_window<void>(core_, label_, [](NativeWindow& w) { gtk_window_close(w.gtk_window()); });
}

std::expected<void, WebviewError> Window::start_dragging() const {
  return on_window<void>(core_, label_, [](NativeWindow& w) { w.start_dragging(); });
}

std::expected<void, WebviewError> Window::set_size(double width, double height) const {
  return on_window<void>(core_, label_,
                         [width, height](NativeWindow& w) { w.set_size(width, height); });
}

std::expected<PhysicalSize, WebviewError> Window::inner_size() const {
  return on_window<PhysicalSize>(core_, label_, [](NativeWindow& w) { return w.inner_size(); });
}

std::expected<PhysicalPosition, WebviewError> Window::outer_position() const {
  return on_window<PhysicalPosition>(core_, label_,
                                     [](NativeWindow& w) { return w.outer_position(); });
}

std::expected<double, WebviewError> Window::scale_factor() const {
  return on_window<double>(core_, label_, [](NativeWindow& w) { return w.scale_factor(); });
}

std::expected<std::optional<Monitor>, WebviewError> Window::current_monitor() const {
  return on_window<std::optional<Monitor>>(core_, label_,
                                           [](NativeWindow& w) { return w.current_monitor(); });
}

// The answer concerns the whole display, yet the window is still looked up first, so a closed
// window gives window_not_found here, unlike App::primary_monitor.
std::expected<std::optional<Monitor>, WebviewError> Window::primary_monitor() const {
  return on_window<std::optional<Monitor>>(
      core_, label_, [](NativeWindow&) { return detail::primary_monitor_of_display(); });
}

void Window::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json(event, detail::json_text(payload));
}

// Passes this handle's label as the target, whereas App::emit_json passes none. The text is handed
// on as it stands, so it must already be JSON. An empty handle drops the event silently.
void Window::emit_json(std::string_view event, std::string payload_json) const {
  if (core_) core_->emit(std::string(event), std::move(payload_json), label_);
}

// Looks state up by its exact type: an object registered as a derived class is not found under its
// base. The returned pointer shares ownership with the table. The lookup runs on the calling
// thread, without the hop that window operations make.
std::expected<std::shared_ptr<void>, WebviewError> App::find_state(
    const std::type_info& type) const {
  if (core_) {
    if (auto it = core_->states.find(std::type_index(type)); it != core_->states.end()) {
      return it->second;
    }
  }
  return std::unexpected(errors::state_not_managed(readable_type_name(type)));
}

// Absent covers three cases: an empty handle, a failed call to the main thread and an unknown
// label. The result holds a label and not the native window, so later operations on it can still
// fail with window_not_found.
std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto found = core_->call<bool>([core = core_, label = std::string(label)]() {
    return std::expected<bool, WebviewError>(core->find_window(label) != nullptr);
  });
  if (!found || !*found) return std::nullopt;
  return Window(core_, std::string(label));
}

// Opens the window on the main thread and returns a handle only once that has succeeded. An error
// from open_window is passed on unchanged.
std::expected<Window, WebviewError> App::create_window(WindowConfig config) const {
  if (!core_) return std::unexpected(errors::loop_not_running());
  // Copied before `config` is moved into the job, since the returned handle needs the label
  // afterwards.
  std::string label = config.label;
  auto created = core_->call<void>(
      [core = core_, config = std::move(config)]() { return core->open_window(config); });
  if (!created) return std::unexpected(created.error());
  return Window(core_, std::move(label));
}

std::expected<std::optional<Monitor>, WebviewError> App::primary_monitor() const {
  if (!core_) return std::unexpected(errors::loop_not_running());
  return core_->call<std::optional<Monitor>>(
      []() -> std::expected<std::optional<Monitor>, WebviewError> {
        return detail::primary_monitor_of_display();
      });
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json(event, detail::json_text(payload));
}

void App::emit_json(std::string_view event, std::string payload_json) const {
  if (core_) core_->emit(std::string(event), std::move(payload_json), std::nullopt);
}

void App::spawn(std::function<void()> task) const {
  if (core_) core_->spawn(std::move(task));
}

// On the main thread the request is made at once; from another thread it is queued, so this may
// return before the exit has been requested.
void App::exit(int code) const {
  if (!core_) return;
  if (core_->on_main_thread()) {
    core_->request_exit(code);
    return;
  }
  // Refused only when the loop has already ended: nothing is left to exit.
  (void)core_->post([core = core_, code](bool run) {
    // A job can also be called with false, when the loop is no longer running; then there is
    // nothing to request.
    if (run) core->request_exit(code);
  });
}

// False means the job was not accepted. An accepted job still has to check its `running` argument
// before touching windows or pages.
bool App::run_on_main(std::function<void(bool running)> job) const {
  if (!core_) return false;
  return core_->post(std::move(job));
}

// The core exists from construction, so app() can hand out handles before run(). Moving a builder
// empties it, and its other methods use the core without a check, so a moved-from builder must not
// be used again.
Builder::Builder() : core_(std::make_shared<detail::Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The first object registered for a type stays; a second one of the same type is not stored and
// the result is false.
bool Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> state) {
  return core_->states.emplace(std::type_index(type), std::move(state)).second;
}

App Builder::app() const {
  return core_->app();
}

// Holds a single handler: a second call replaces the first. setup() works the same way, while
// on_window_event() and observe_events() add to a list.
Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::data_directory(std::filesystem::path directory) {
  core_->data_directory = std::move(directory);
  return *this;
}

Builder& Builder::allow_automation() {
  core_->automation = true;
  return *this;
}

Builder& Builder::observe_events(EventObserver observer) {
  core_->event_observers.push_back(std::move(observer));
  return *this;
}

// The context has to be in place before the loop starts, because asset requests and page calls
// read their files, policy and permissions from it.
std::expected<int, WebviewError> Builder::run(Context context) {
  core_->context = std::move(context);
  return core_->run();
}

}  // namespace ty::webview
