// A small program on the framework, run by the window tests as a child
// process: one scenario per run, results printed as "RESULT <json>" lines.
//
//   webview_test_app <scenario> <data-dir>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ty/webview/builder.hpp"
#include "ty/webview/context_thread.hpp"

namespace test_pages {
ty::webview::AssetTable assets();
}

namespace {

using nlohmann::json;
using ty::webview::App;
using ty::webview::Invoke;

// Scripts have no directive of their own and fall back to default-src, so inline scripts are
// refused while inline styles are allowed. With connect-src 'self', a fetch to the listener of the
// policy scenario is outside the policy.
constexpr const char* kPolicy =
    "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

// dump() without an indent keeps the value on one line, with newlines inside strings escaped, and
// std::endl flushes it, so a parent reading a pipe gets each result at once. Worker threads call
// this as well as the command handler.
void print(const std::string& kind, const json& value) {
  std::cout << kind << ' ' << value.dump() << std::endl;
}

// One instance is shared by main(), the command handler and resize_sign(). The mutex guards
// sequence, ready_windows, reports and resize_signs; scenario and listen_fd are set in main()
// before the run starts and are read without it.
struct TestState {
  std::string scenario;
  int listen_fd = -1;
  std::mutex mutex;
  std::vector<int> sequence;
  std::set<std::string> ready_windows;
  int reports = 0;
  int resize_signs = 0;  // the page's resize event and the measured size
};

// The drag scenario ends once the page has seen the resize and the size has
// been measured, in whichever order they come.
void resize_sign(const App& app) {
  // Dereferenced without a check because main() manages the state before run(), and gives up if
  // that fails.
  auto state = *app.state<TestState>();
  std::lock_guard lock(state->mutex);
  if (++state->resize_signs == 2) app.exit(0);
}

// An absent monitor becomes JSON null. Callers first unwrap the outer result of the query, so a
// failed query and "no monitor" both end up as null.
json monitor_json(const std::optional<ty::webview::Monitor>& m) {
  if (!m) return nullptr;
  return {{"x", m->x},
          {"y", m->y},
          {"width", m->width},
          {"height", m->height},
          {"scale", m->scale_factor}};
}

// Pixel of the root window at (x, y), or nothing when the screen cannot be read.
std::optional<std::array<int, 3>> root_pixel(int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
  if (shot == nullptr) return std::nullopt;
  // A pixbuf stores red, green and blue as the first three bytes of a pixel, with or without
  // alpha. They are copied out before the unref, which may free the buffer p points into.
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(shot);
  return rgb;
}

void save_screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return;
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// Polls the screen until the page's colour shows at the window's centre.
void watch_for_paint(App app, std::string data_dir) {
  // Lives on the heap because the timer outlasts this call. The source owns it: the destroy
  // callback deletes it once the tick returns G_SOURCE_REMOVE.
  struct Watch {
    App app;
    std::string data_dir;
    int rounds = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        // The main window is 400 x 300 at (50, 50), so its centre is 50 + 200 = 250 and 50 + 150 =
        // 200.
        auto pixel = root_pixel(250, 200);
        bool painted = pixel && (*pixel)[0] == 10 && (*pixel)[1] == 200 && (*pixel)[2] == 120;
        // Gives up on the 200th miss, about 10 seconds at 50 ms a tick. The screenshot and the
        // last pixel read are still reported then, so a wrong colour shows in the result instead
        // of hanging the run.
        if (!painted && ++w->rounds < 200) return G_SOURCE_CONTINUE;
        save_screenshot(w->data_dir + "/screenshot.png");
        print("RESULT", {{"pixel", pixel ? json(*pixel) : json(nullptr)}});
        w->app.exit(0);
        return G_SOURCE_REMOVE;
      },
      new Watch{std::move(app), std::move(data_dir)},
      [](gpointer data) { delete static_cast<Watch*>(data); });
}

// Drives the pointer through XTest, one step per timer tick, then waits
// (polling) until the window has the expected position or size.
struct TimedScript {
  App app;
  // Steps run in order, one per tick; an empty list goes straight to polling done. then runs once,
  // whether done came true or the polls ran out, so it has to report what it measures and not
  // assume success.
  std::vector<std::function<void(Display*)>> steps;
  std::function<bool()> done;  // polled after the steps
  std::function<void()> then;
  std::size_t next = 0;
  int polls = 0;
};

void run_timed_script(TimedScript script) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 30,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<TimedScript*>(data);
        Display* display = gdk_x11_get_default_xdisplay();
        // Returning to the main loop after each step lets GTK handle that pointer event before the
        // next one is sent. XFlush is needed because Xlib would otherwise keep the request in its
        // output buffer.
        if (s->next < s->steps.size()) {
          s->steps[s->next++](display);
          XFlush(display);
          return G_SOURCE_CONTINUE;
        }
        // Up to 300 polls at 30 ms, about 9 seconds. then() may start another script, which has
        // its own allocation; this one is deleted after the callback returns.
        if (!s->done() && ++s->polls < 300) return G_SOURCE_CONTINUE;
        s->then();
        return G_SOURCE_REMOVE;
      },
      new TimedScript(std::move(script)),
      [](gpointer data) { delete static_cast<TimedScript*>(data); });
}

// Screen -1 means the screen the pointer is on. The last argument of the XTest calls is a delay in
// milliseconds, and CurrentTime is 0, so the event goes out without waiting.
std::function<void(Display*)> move_to(int x, int y) {
  return [x, y](Display* d) { XTestFakeMotionEvent(d, -1, x, y, CurrentTime); };
}

std::function<void(Display*)> button(bool down) {
  return [down](Display* d) { XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime); };
}

// The window starts at (50, 50) with 400 x 300; its drag region is the top bar.
void press_drag_region(const App&) {
  // Presses 50 pixels right of and 10 below the window's corner. The button stays down on return;
  // drag_then_resize() releases it after the page has reported "pressed".
  Display* display = gdk_x11_get_default_xdisplay();
  move_to(100, 60)(display);
  button(true)(display);
  XFlush(display);
}

// Continues the press made at (100, 60). Releasing at (200, 160) shifts the pointer by 100 both
// ways, so the window should go from (50, 50) to (150, 150). The resize script starts from the
// first one's then, since its coordinates depend on that new position.
void drag_then_resize(const App& app) {
  auto window = *app.get_window("main");
  TimedScript move{app,
                   {move_to(130, 90), move_to(170, 130), move_to(200, 160), button(false)},
                   [window] {
                     auto p = window.outer_position();
                     return p && p->x == 150 && p->y == 150;
                   },
                   {}};
  move.then = [app, window] {
    auto p = window.outer_position();
    print("RESULT", {{"afterDrag", p ? json{p->x, p->y} : json(nullptr)}});
    // The right edge of the undecorated window now lies at x = 549.
    TimedScript resize{
        app,
        {move_to(548, 300), button(true), move_to(570, 300), move_to(598, 300), button(false)},
        [window] {
          // Pressing at x = 548 and releasing at 598 widens the window by 50, from 400 to 450.
          auto size = window.inner_size();
          return size && size->width == 450;
        },
        {}};
    resize.then = [app, window] {
      auto size = window.inner_size();
      print("RESULT", {{"afterResize", size ? json{size->width, size->height} : json(nullptr)}});
      resize_sign(app);
    };
    run_timed_script(std::move(resize));
  };
  run_timed_script(std::move(move));
}

// Port 0 lets the kernel pick a free port, which getsockname() then reads back for the page's URL.
// Nothing accepts connections: the kernel completes them into the backlog, and that is enough for
// poll() to see them.
int open_listener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// True when something connected to the listener within `ms` milliseconds.
bool connection_within(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, ms) > 0;
}

// Returns true when the name is one of its commands, even if the call was rejected, and false for
// an unknown name. Each known command must answer its call, here or, for "task", inside the task.
bool handle(Invoke& call, const std::string& data_dir) {
  auto state = *call.state<TestState>();
  const std::string& name = call.command();
  const App& app = call.app();

  if (name == "echo") {
    auto text = call.arg<std::string>("text");
    // The comma operator rejects the call first and then returns true: a bad argument still counts
    // as a handled command.
    if (!text) return call.reject(text.error()), true;
    auto n = call.arg<std::int64_t>("n");
    if (!n) return call.reject(n.error()), true;
    call.resolve({{"text", *text}, {"n", *n}, {"window", call.window_label()}});
    return true;
  }
  if (name == "fail") {
    call.reject("Bu izin oturumda kapalı.");
    return true;
  }
  if (name == "ordered") {
    // Passed as text to keep the key order zeta, alpha, mid; an nlohmann::json object would sort
    // the keys to alpha, mid, zeta.
    call.resolve_json(R"({"zeta":1,"alpha":2,"mid":3})");
    return true;
  }
  if (name == "task") {
    // Taken on the thread running this handler and compared inside the task, so the reply is false
    // when the task ran on another thread.
    auto main_thread = std::this_thread::get_id();
    call.run_as_task([main_thread](Invoke& task) {
      task.resolve({{"onMainThread", std::this_thread::get_id() == main_thread}});
    });
    return true;
  }
  if (name == "seq") {
    auto i = call.arg<std::int64_t>("i");
    if (!i) return call.reject(i.error()), true;
    std::lock_guard lock(state->mutex);
    state->sequence.push_back(static_cast<int>(*i));
    call.resolve(nullptr);
    return true;
  }
  if (name == "seq_log") {
    std::lock_guard lock(state->mutex);
    call.resolve(state->sequence);
    return true;
  }
  if (name == "quit") {
    auto code = call.arg<std::int64_t>("code");
    if (!code) return call.reject(code.error()), true;
    call.resolve(nullptr);
    // The exit request comes from another thread, as a background loop's would.
    std::thread([app, c = static_cast<int>(*code)] { app.exit(c); }).detach();
    return true;
  }
  if (name == "ready") {
    call.resolve(nullptr);
    bool both = false;
    {
      std::lock_guard lock(state->mutex);
      // A set of labels, so the same window reporting twice still counts as one.
      state->ready_windows.insert(call.window_label());
      both = state->ready_windows.size() == 2;
    }
    if (both) {
      std::thread([app] {
        auto second = app.get_window("second");
        json info = {{"found", second.has_value()}};
        if (second) {
          auto size = second->inner_size();
          auto monitor = second->current_monitor();
          info["innerSize"] = size ? json{size->width, size->height} : json(nullptr);
          info["title"] = second->title().value_or("?");
          info["currentMonitor"] = monitor ? monitor_json(*monitor) : json(nullptr);
          (void)second->hide();
          // The fallback is the unwanted answer, true after hide() and false after show(), so a
          // failed query cannot pass for a correct one.
          info["visibleAfterHide"] = second->is_visible().value_or(true);
          (void)second->show();
          info["visibleAfterShow"] = second->is_visible().value_or(false);
          ty::webview::WindowConfig again;
          again.label = "second";
          auto duplicate = app.create_window(again);
          info["duplicate"] =
              duplicate ? json("created") : json(ty::webview::describe(duplicate.error()));
        }
        auto gone = app.get_window("nope");
        info["missingFound"] = gone.has_value();
        auto primary = app.primary_monitor();
        info["primaryMonitor"] = primary ? monitor_json(*primary) : json(nullptr);
        print("RESULT", info);
        app.emit_json("tick", R"({"text":"çalışıyor","n":1})");
      }).detach();
    }
    return true;
  }
  if (name == "report") {
    // std::get throws if the payload holds another alternative than a JSON value, so "report" has
    // to be called with JSON arguments and not raw bytes.
    json payload =
        ty::webview::detail::to_nlohmann(std::get<ty::core::json::Value>(call.payload()));
    print("RESULT", payload);
    call.resolve(nullptr);
    const std::string& scenario = state->scenario;
    std::string step = payload.value("step", "");
    if (scenario == "screenshot" && step == "painted") {
      watch_for_paint(app, data_dir);
    } else if (scenario == "drag" && step == "ready") {
      press_drag_region(app);
    } else if (scenario == "drag" && step == "pressed") {
      drag_then_resize(app);
    } else if (scenario == "drag" && step == "resized") {
      resize_sign(app);
    } else if (scenario == "bridge" || scenario == "storage_read") {
      app.exit(0);
    } else if (scenario == "events") {
      std::lock_guard lock(state->mutex);
      if (++state->reports == 2) app.exit(0);
    } else if (scenario == "permissions") {
      // Asks for 100 x 100, below the 300 x 200 minimum set in main(). The script has no steps; it
      // polls until the width is no longer 400, then prints the size the window settled on.
      auto window = *app.get_window("main");
      auto size = window.inner_size();
      print("RESULT", {{"innerSize", size ? json{size->width, size->height} : json(nullptr)}});
      // The application itself may resize, but not below the minimum size.
      (void)window.set_size(100, 100);
      TimedScript shrink{
          app,
          {},
          [window] {
            auto s = window.inner_size();
            return s && s->width != 400;
          },
          [app, window] {
            auto s = window.inner_size();
            print("RESULT", {{"shrunk", s ? json{s->width, s->height} : json(nullptr)}});
            app.exit(0);
          }};
      run_timed_script(std::move(shrink));
    } else if (scenario == "policy" && step == "checked") {
      // A timeout of 0 looks without waiting. As connections are not accepted, one that is already
      // queued here would also show in the later "listening" check.
      print("RESULT", {{"connected", connection_within(state->listen_fd, 0)}});
    } else if (scenario == "policy" && step == "listening") {
      // A navigation or window the policy let through would reach the
      // listener; give it time to try before asking the page if it is still there.
      bool connected = connection_within(state->listen_fd, 1500);
      print("RESULT", {{"connectedAfterLeaving", connected}});
      app.emit("still-there", nullptr);
    } else if (scenario == "policy" && step == "alive") {
      app.exit(0);
    } else if (scenario == "storage_write" && call.window_label() == "main") {
      // The scenario in the state stays "storage_write" for the new window too, so its report
      // falls through to the next branch, which exits. This label test must therefore come first.
      ty::webview::WindowConfig other;
      other.label = "other";
      other.url = "index.html#storage_read";
      other.width = 200;
      other.height = 150;
      auto created = app.create_window(other);
      if (!created) print("RESULT", {{"createError", ty::webview::describe(created.error())}});
    } else if (scenario == "storage_write") {
      app.exit(0);
    }
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: webview_test_app <scenario> <data-dir>\n";
    return 2;
  }
  std::string scenario = argv[1];
  std::string data_dir = argv[2];

  auto state = std::make_shared<TestState>();
  state->scenario = scenario;
  // The page learns its scenario from the URL fragment; for "policy" the port is appended, as in
  // "policy:40123".
  std::string hash = scenario;
  if (scenario == "policy") {
    int port = 0;
    state->listen_fd = open_listener(port);
    hash += ":" + std::to_string(port);
  }

  auto context = ty::webview::build_context_on_thread([&] {
    ty::webview::Context c;
    c.identifier = "com.tessary.webview-test";
    c.content_security_policy = kPolicy;
    c.assets = test_pages::assets();
    ty::webview::WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html#" + hash;
    main_window.title = "Test — Ana";
    main_window.width = 400;
    main_window.height = 300;
    // The pixel and pointer coordinates above are worked out from this position and size, and from
    // the window having no decorations. Changing any of these means recomputing them.
    main_window.x = 50;
    main_window.y = 50;
    main_window.min_width = 300;
    main_window.min_height = 200;
    main_window.decorations = false;
    main_window.transparent = true;
    main_window.shadow = false;
    c.windows.push_back(main_window);
    // "plugin:event|emit" is not in the list, so allows() refuses it for these three windows. A
    // window with another label matches no grant at all.
    c.permissions = ty::webview::PermissionSet({ty::webview::PermissionGrant{
        {"main", "second", "other"},
        {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_maximized",
         "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
         "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}}});
    return c;
  });
  if (!context) {
    std::cerr << ty::webview::to_string(context.error()) << "\n";
    return 101;
  }

  ty::webview::Builder builder;
  if (!builder.manage(state)) return 101;
  builder.data_directory(data_dir + "/webview");
  builder.invoke_handler([data_dir](Invoke& call) { return handle(call, data_dir); });
  builder.on_window_event([](const ty::webview::Window& window, const ty::webview::WindowEvent& e) {
    if (e.kind == ty::webview::WindowEventKind::CloseRequested) {
      bool app_reachable = window.app().state<TestState>().has_value();
      print("WINDOW",
            {{"window", window.label()}, {"event", "close-requested"}, {"state", app_reachable}});
    } else if (e.kind == ty::webview::WindowEventKind::Destroyed) {
      print("WINDOW", {{"window", window.label()}, {"event", "destroyed"}});
    }
  });
  builder.setup([scenario](App& app) -> std::expected<void, ty::webview::WebviewError> {
    if (scenario == "setup_fails") {
      return std::unexpected(ty::webview::errors::setup_failed("kurulum başarısız"));
    }
    if (scenario == "events") {
      // A window created at run time from another thread.
      std::thread([app] {
        // Starts at x = 600, clear of the main window, whose right edge is at 50 + 400 = 450. The
        // label must stay "second": the grant and the "ready" command look for it.
        ty::webview::WindowConfig second;
        second.label = "second";
        second.url = "index.html#events";
        second.title = "İkinci";
        second.width = 320;
        second.height = 240;
        second.x = 600;
        second.y = 100;
        second.resizable = false;
        second.always_on_top = true;
        second.focused = false;
        auto created = app.create_window(second);
        if (!created) print("RESULT", {{"createError", ty::webview::describe(created.error())}});
      }).detach();
    }
    return {};
  });

  auto code = builder.run(std::move(*context));
  if (!code) {
    print("RUNERROR", ty::webview::describe(code.error()));
    return 120;
  }
  // Printed as well as returned because the process status keeps just the low 8 bits: a code of
  // 256 would reach the parent as 0.
  print("EXIT", *code);
  return *code;
}
