#pragma once
// Assembles an application (managed state, command handler, window-event
// handlers, set-up hook) and runs it with its context.
//
// Pages are served from the context's assets at app://localhost/<path>, with
// the context's content security policy. The framework injects into every page,
// at document start and outside that policy, the page-side interface:
//
//   window.__TY__.call(name, args)        -> Promise: the command's JSON result,
//                                            or a rejection with the error text
//                                            (a plain string)
//   window.__TY__.listen(event, handler)  -> Promise<unlisten>; the handler gets
//                                            {event, payload}
//   window.__TY__.emit(event, payload)    -> Promise (to every window)
//   window.__TY__.currentWindow           -> {label, isMaximized(), minimize(),
//                                            toggleMaximize(), close(),
//                                            startDragging(), onResized(handler)}
//
// `args` is a JSON object (the command reads its keys), or an ArrayBuffer or
// typed array sent as raw bytes. Names starting with "plugin:" are framework
// commands ("plugin:window|minimize", "plugin:event|listen", ...): they act on
// the calling window and need a grant in the context's permission set; listen,
// currentWindow and the drag regions use them. An element with the attribute
// data-ty-drag-region moves its window when pressed and toggles maximize on a
// double click; an undecorated resizable window also resizes from its edges.
// An event reaches a page only while it listens; the window a call comes from
// is known from its web view, never from the page.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "ty/webview/app.hpp"
#include "ty/webview/context.hpp"
#include "ty/webview/invoke.hpp"

namespace ty::webview {

// Answers the application's own commands. Returns false for a name it does
// not know (the framework then answers with its unknown-command text); for a
// known name it answers through the invoke's responder, now or later.
using CommandHandler = std::function<bool(Invoke&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
// Runs once on the main thread after the context's windows exist and before
// the event loop starts; an error ends `run` with that error (a reason of the
// hook's own as errors::setup_failed).
using SetupHook = std::function<std::expected<void, WebviewError>(App&)>;
// Sees every event the application emits (to all windows or to one), on the
// emitting thread, whether or not the event loop runs.
using EventObserver = std::function<void(std::string_view event, std::string_view payload_json)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers the one state object of type T. A second object of the same
  // type is refused (returns false) and the first stays.
  template <class T>
  [[nodiscard]] bool manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::move(state));
  }

  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  // Where the web view keeps local storage and its other data. Without it:
  // $XDG_DATA_HOME (or ~/.local/share) / identifier / "webview".
  Builder& data_directory(std::filesystem::path directory);
  // Lets a WebDriver session (WebKitWebDriver) drive the application: its
  // windows' views are created under automation control and the session is
  // handed the first window's view. The session's browser name must equal the
  // context's product name. For tests only; never on in a normal run.
  Builder& allow_automation();
  // Hands every emitted event to `observer` as well as to the windows. A
  // program without windows (a test driver) reads the events this way.
  Builder& observe_events(EventObserver observer);

  // A handle to the application being built: state lookups work at once;
  // windows, events and exit requests need the running loop (before `run`
  // they fail or are dropped). Lets command bodies run without a display.
  App app() const;

  // Opens the context's windows and runs the event loop on the calling thread
  // (the main thread). Returns the exit code: 0 once the last window has
  // closed, or the code of an exit request. Fails when the display cannot be
  // opened, a window cannot be created or the set-up hook fails.
  [[nodiscard]] std::expected<int, WebviewError> run(Context context);

 private:
  bool manage_erased(const std::type_info& type, std::shared_ptr<void> state);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace ty::webview
