// The application layer in a real window, run by app_window_test as a child
// process on a private X server: one scenario per run, results printed as
// "RESULT <json>" lines.
//
//   desktop_app_window_app <scenario>
//
// The page's "report" command prints its arguments; every other command goes
// to the application layer's bridge.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ty/desktop/app/bootstrap.hpp"
#include "ty/desktop/app/chat_window.hpp"
#include "ty/desktop/app/command_table.hpp"
#include "ty/desktop/app/hooks.hpp"
#include "ty/webview/builder.hpp"

// After the project's headers: Xlib defines macros such as Status.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace app_window_pages {
ty::webview::AssetTable assets();
}

namespace {

using nlohmann::json;
namespace app = ty::desktop::app;

void print(const std::string& kind, const json& value) {
  std::cout << kind << ' ' << value.dump() << std::endl;
}

// The X window of a toplevel whose title ends with `suffix` (main thread).
Window toplevel_xid(std::string_view suffix) {
  GList* all = gtk_window_list_toplevels();
  Window found = 0;
  for (GList* it = all; it != nullptr; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    const char* title = gtk_window_get_title(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (title != nullptr && gdk != nullptr && std::string_view(title).ends_with(suffix)) {
      found = gdk_x11_window_get_xid(gdk);
    }
  }
  g_list_free(all);
  return found;
}

Display* xdisplay() {
  return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

Window focused_xid() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay(), &focus, &revert);
  return focus;
}

struct Run {
  std::string scenario;
  std::string main_title;
  std::atomic<int> events{0};
};

// Checks made on the main thread and printed.
void print_chat_state(const ty::webview::App& handle, const Run& run, const char* step) {
  auto chat = handle.get_window("chat");
  json out = {{"step", step}, {"chatExists", chat.has_value()}};
  if (chat) {
    out["visible"] = chat->is_visible().value_or(false);
    auto position = chat->outer_position();
    if (position) out["position"] = {position->x, position->y};
    auto size = chat->inner_size();
    if (size) out["size"] = {size->width, size->height};
    out["title"] = chat->title().value_or("");
  }
  if (auto main = handle.get_window("main")) {
    auto monitor = main->current_monitor();
    if (monitor && *monitor) {
      out["monitor"] = {(*monitor)->x, (*monitor)->y, (*monitor)->width, (*monitor)->height};
    }
  }
  out["focusOnMain"] = focused_xid() == toplevel_xid(run.main_title);
  out["focusOnChat"] = focused_xid() == toplevel_xid("— Sohbet");
  print("RESULT", out);
}

bool handle_report(ty::webview::Invoke& call, Run& run) {
  json payload = ty::webview::detail::to_nlohmann(std::get<ty::core::json::Value>(call.payload()));
  payload["from"] = call.window_label();
  print("RESULT", payload);
  const std::string step = payload.value("step", "");
  const ty::webview::App handle = call.app();
  call.resolve(nullptr);
  if (run.scenario == "bridge" || step == "error") {
    handle.exit(step == "error" ? 3 : 0);
  } else if (run.scenario == "windows") {
    if (step == "ready") {
      // Focus on the main window, so that the chat window can be seen not to take it.
      XSetInputFocus(xdisplay(), toplevel_xid(run.main_title), RevertToParent, CurrentTime);
      XSync(xdisplay(), False);
    } else if (step == "chat-loaded") {
      print_chat_state(handle, run, "opened");
      // A status event from a thread of its own reaches both pages.
      handle.spawn([handle] {
        ty::session::ClientStatus status;
        status.status = "waiting";
        app::emit_client_status(handle, status);
      });
    } else if (step == "event") {
      if (++run.events == 2) handle.emit_json("go-hide", "{}");
    } else if (step == "hidden") {
      print_chat_state(handle, run, "after-hide");
    } else if (step == "reshown") {
      print_chat_state(handle, run, "after-reshow");
      // Closing the main window ends the program although the chat window is left.
      handle.spawn([handle] { (void)handle.get_window("main")->close(); });
    }
  } else if (run.scenario == "close" && step == "ready") {
    handle.spawn([handle] {
      (void)app::open_chat_window(handle);
      std::cout << "CLOSING" << std::endl;
      (void)handle.get_window("main")->close();
    });
  } else if (run.scenario == "slow" && step == "pinged") {
    handle.exit(0);
  }
  return true;
}

// An accepted request with an open session, as after the person accepted.
void accept_a_session(app::AppState& state) {
  auto client = app::lock_client_state(state);
  if (!client) return;
  ty::session::InboxItem item{"0123456789abcdef0123456789abcdef", "Operatör", 1};
  (*client)->on_inbox(item);
  (void)(*client)->accept();
  (*client)->set_secure_session("fedcba9876543210fedcba9876543210", ty::core::u128{4102444800000},
                                {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Run run;
  run.scenario = argv[1];
  auto prepared = app::prepare_app(false);
  if (!prepared) {
    std::cerr << "start-up failed\n";
    return 101;
  }
  run.main_title = prepared->main_window_title;
  if (run.scenario == "close") accept_a_session(*prepared->state);

  ty::webview::Builder builder = app::configure_builder(std::move(*prepared));
  builder.invoke_handler([&run](ty::webview::Invoke& call) {
    if (call.command() == "report") return handle_report(call, run);
    return app::invoke_handler(call);
  });

  ty::webview::Context context;
  context.identifier = "org.tessary.apptest";
  context.product_name = "Tessary app test";
  ty::webview::WindowConfig main;
  main.label = "main";
  main.url = "index.html#" + run.scenario;
  main.width = 640;
  main.height = 480;
  main.x = 0;
  main.y = 0;
  context.windows.push_back(main);
  context.content_security_policy = "default-src 'self'";
  context.permissions = ty::webview::PermissionSet(
      {{{"main", "chat"}, {"plugin:event|listen", "plugin:event|unlisten"}}});
  context.assets = app_window_pages::assets();

  auto code = builder.run(std::move(context));
  if (!code) {
    std::cout << "RUNERROR " << json(ty::webview::describe(code.error())).dump() << std::endl;
    std::_Exit(120);
  }
  std::cout << "EXIT " << *code << std::endl;
  // As the program does: threads still talking to a server are not waited for.
  std::_Exit(*code);
}
