// Calls from the pages: decoding, the reply path back into the page, the
// permission check of framework commands and the framework's own commands.
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core.hpp"
#include "native_window.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::webview::detail {

std::optional<Monitor> monitor_of(GdkMonitor* monitor);
// Also declared in app.cpp for the window and application handles, so a change of signature has to
// be made in both places.
std::optional<Monitor> primary_monitor_of_display();

namespace {
constexpr const char* kLogTarget = "ty_webview::bridge";
constexpr std::string_view kFrameworkPrefix = "plugin:";

// The envelope the page script unpacks: {"ok":true,"result":...} or
// {"ok":false,"error":"..."}. The result text is spliced in as it is, so that
// its keys keep their order.
std::string reply_text(const Reply& reply) {
  if (reply.ok) return R"({"ok":true,"result":)" + reply.result_json + "}";
  // The error is plain text, so json_text quotes and escapes it: no "x" becomes "no \"x\"". A
  // result is already JSON and would be wrongly quoted twice.
  return R"({"ok":false,"error":)" + json_text(reply.error) + "}";
}

// The call as the page script sends it: {"cmd": name, "args": {...}} or
// {"cmd": name, "bytes": [0..255, ...]}.
struct DecodedCall {
  std::string command;
  Payload payload;
};

// Gives nothing for text that is not a JSON object, lacks a string "cmd", or has a "bytes" list
// that does not read as bytes, such as [1, 256]. When both "bytes" and "args" are present, "bytes"
// wins, and a bad list fails the call instead of falling back to "args".
std::optional<DecodedCall> decode_call(std::string_view text) {
  namespace json = ty::core::json;
  auto message = json::parse(text);
  if (!message || message->kind() != json::Kind::Object) return std::nullopt;
  json::ObjectReader fields(*message);
  auto cmd = fields.required<std::string>("cmd");
  if (!cmd) return std::nullopt;
  DecodedCall call{std::move(*cmd), json::Value{}};
  if (fields.contains("bytes")) {
    auto bytes = fields.required<std::vector<std::uint8_t>>("bytes");
    if (!bytes) return std::nullopt;
    call.payload = std::move(*bytes);
  } else if (const json::Value* args = fields.find("args")) {
    // Copied, because `args` points into `message`, which ends with this function.
    call.payload = *args;
  } else {
    // A call without arguments gets an empty object, so a command asking for a key reports that
    // key as missing.
    auto empty = json::parse("{}");
    call.payload = std::move(*empty);
  }
  return call;
}

// No monitor becomes JSON null. Each braced pair starting with a string becomes an object member.
nlohmann::json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"position", {{"x", monitor->x}, {"y", monitor->y}}},
          {"size", {{"width", monitor->width}, {"height", monitor->height}}},
          {"scaleFactor", monitor->scale_factor}};
}

using FrameworkCommand = std::function<void(Core&, NativeWindow&, Invoke&)>;

// Commands without a result still have to answer, or the page's call ends in the no-answer error.
void done(Invoke& call) {
  call.resolve(nullptr);
}

// Maps full command names to handlers, built once on first use. The keys are views of string
// literals, which live as long as the program; a key built at run time would dangle. A new entry
// also needs a grant in the context's permissions before a page can call it.
const std::unordered_map<std::string_view, FrameworkCommand>& framework_commands() {
  static const std::unordered_map<std::string_view, FrameworkCommand> table{
      {"plugin:window|is_maximized",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_maximized()); }},
      {"plugin:window|is_minimized",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_minimized()); }},
      {"plugin:window|is_visible",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_visible()); }},
      {"plugin:window|is_resizable",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_resizable()); }},
      {"plugin:window|is_decorated",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_decorated()); }},
      {"plugin:window|is_focused",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.is_focused()); }},
      {"plugin:window|title",
       [](Core&, NativeWindow& w, Invoke& c) {
         const char* title = gtk_window_get_title(w.gtk_window());
         c.resolve(title != nullptr ? title : "");
       }},
      {"plugin:window|scale_factor",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(w.scale_factor()); }},
      {"plugin:window|inner_size",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto size = w.inner_size();
         c.resolve({{"width", size.width}, {"height", size.height}});
       }},
      {"plugin:window|outer_position",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto position = w.outer_position();
         c.resolve({{"x", position.x}, {"y", position.y}});
       }},
      {"plugin:window|current_monitor",
       [](Core&, NativeWindow& w, Invoke& c) { c.resolve(monitor_json(w.current_monitor())); }},
      {"plugin:window|primary_monitor",
       [](Core&, NativeWindow&, Invoke& c) {
         c.resolve(monitor_json(primary_monitor_of_display()));
       }},
      {"plugin:window|minimize",
       [](Core&, NativeWindow& w, Invoke& c) {
         gtk_window_iconify(w.gtk_window());
         done(c);
       }},
      {"plugin:window|unminimize",
       [](Core&, NativeWindow& w, Invoke& c) {
         gtk_window_deiconify(w.gtk_window());
         done(c);
       }},
      {"plugin:window|toggle_maximize",
       [](Core&, NativeWindow& w, Invoke& c) {
         w.toggle_maximize();
         done(c);
       }},
      // The drag regions' double click: toggles only a resizable window.
      {"plugin:window|internal_toggle_maximize",
       [](Core&, NativeWindow& w, Invoke& c) {
         // A fixed-size window is left alone, but the call still succeeds, so the page cannot tell
         // the two cases apart.
         if (w.is_resizable()) w.toggle_maximize();
         done(c);
       }},
      {"plugin:window|close",
       [](Core&, NativeWindow& w, Invoke& c) {
         // Answer first: the page goes away with the window.
         done(c);
         gtk_window_close(w.gtk_window());
       }},
      {"plugin:window|start_dragging",
       [](Core&, NativeWindow& w, Invoke& c) {
         w.start_dragging();
         done(c);
       }},
      {"plugin:window|show",
       [](Core&, NativeWindow& w, Invoke& c) {
         gtk_widget_show(GTK_WIDGET(w.gtk_window()));
         done(c);
       }},
      {"plugin:window|hide",
       [](Core&, NativeWindow& w, Invoke& c) {
         gtk_widget_hide(GTK_WIDGET(w.gtk_window()));
         done(c);
       }},
      {"plugin:window|set_title",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto title = c.arg<std::string>("title");
         if (!title) return c.reject(title.error());
         gtk_window_set_title(w.gtk_window(), title->c_str());
         done(c);
       }},
      {"plugin:window|set_size",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto width = c.arg<double>("width");
         if (!width) return c.reject(width.error());
         auto height = c.arg<double>("height");
         // Both numbers are read before the window changes, so a valid width with a bad height
         // leaves the size as it was.
         if (!height) return c.reject(height.error());
         w.set_size(*width, *height);
         done(c);
       }},
      {"plugin:event|listen",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto event = c.arg<std::string>("event");
         if (!event) return c.reject(event.error());
         // Counts listeners per event name for this window. After two listens, the first unlisten
         // leaves 1 and the second reaches 0 and removes the entry.
         ++w.listeners[*event];
         done(c);
       }},
      {"plugin:event|unlisten",
       [](Core&, NativeWindow& w, Invoke& c) {
         auto event = c.arg<std::string>("event");
         if (!event) return c.reject(event.error());
         // An unlisten for a name that is not counted changes nothing and still succeeds, so
         // counts never go below zero.
         if (auto it = w.listeners.find(*event); it != w.listeners.end() && --it->second <= 0) {
           w.listeners.erase(it);
         }
         done(c);
       }},
      {"plugin:event|emit",
       [](Core& core, NativeWindow&, Invoke& c) {
         auto event = c.arg<std::string>("event");
         if (!event) return c.reject(event.error());
         auto payload = c.optional_arg<nlohmann::json>("payload");
         if (!payload) return c.reject(payload.error());
         // A missing payload and an explicit null both go out as null. The payload passes through
         // nlohmann::json, which sorts object keys, so {"b":1,"a":2} is delivered with "a" first.
         core.deliver_event(*event, json_text(payload->value_or(nullptr)));
         done(c);
       }},
      {"plugin:event|emit_to",
       [](Core& core, NativeWindow&, Invoke& c) {
         auto target = c.arg<std::string>("target");
         if (!target) return c.reject(target.error());
         auto event = c.arg<std::string>("event");
         if (!event) return c.reject(event.error());
         auto payload = c.optional_arg<nlohmann::json>("payload");
         if (!payload) return c.reject(payload.error());
         // The target is passed as a pointer to a local string, valid only during this call.
         core.deliver_event(*event, json_text(payload->value_or(nullptr)), &*target);
         done(c);
       }},
  };
  return table;
}
}  // namespace

// Takes one page message from raw value to answer: check the page's address, decode, build the
// responder, then route by name. Calls refused before the responder exists get a WebKit error
// message; later answers, rejections included, travel in the reply_text envelope.
void Core::handle_call(NativeWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Read for each call, because the view may have navigated since the last one.
  const char* uri = webkit_web_view_get_uri(window.view());
  if (uri == nullptr || !is_app_url(uri)) {
    ty::core::log_warn("security", "bridge call from outside the application refused",
                       {{"window", window.label()}});
    webkit_script_message_reply_return_error_message(reply,
                                                     describe(errors::bridge_refused()).c_str());
    return;
  }
  std::optional<DecodedCall> call;
  // A message that is not a string leaves `call` empty and is answered as malformed.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    call = decode_call(text);
    // The string is allocated for the caller. The decoded call owns copies of its parts, so the
    // text can go now.
    g_free(text);
  }
  if (!call) {
    webkit_script_message_reply_return_error_message(reply,
                                                     describe(errors::malformed_call()).c_str());
    return;
  }

  // The answer may come from any thread; it is handed to the page on the main
  // thread, in the script context the call came from.
  JSCContext* script_context = jsc_value_get_context(message);
  // Both objects are only borrowed from WebKit here. The extra references keep them alive for an
  // answer that may come long after this function returns, and `deliver` gives them back.
  g_object_ref(script_context);
  webkit_script_message_reply_ref(reply);
  // Weak, so an unanswered call held by a task does not keep the application alive.
  std::weak_ptr<Core> weak = weak_from_this();
  Responder responder(call->command, [weak, reply, script_context](Reply answer) {
    // Must run at most once, since it releases one reference to each object; the responder's
    // single answer ensures that. With `run` false it only releases them and leaves the page
    // alone.
    auto deliver = [reply, script_context, text = reply_text(answer)](bool run) {
      if (run) {
        JSCValue* value = jsc_value_new_string(script_context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(script_context);
    };
    auto core = weak.lock();
    if (!core) return;  // the application is gone; nothing is left to answer
    // Delivered at once on the main thread, which is what lets the close command answer before its
    // window goes.
    if (core->on_main_thread()) {
      deliver(core->running());
    } else {
      // Refused once the loop has ended: the page is gone with its window.
      (void)core->post(std::move(deliver));
    }
  });

  const std::string name = call->command;
  // The invoke gets a copy of the responder. The local one stays so that answered() can be asked
  // after the handler returns, and it holds back the no-answer error until this function ends.
  Invoke invoke(name, std::move(call->payload), window.label(), app(), responder);
  try {
    // The prefix alone decides the route: such names never reach the application's handler, even
    // when unknown, and other names skip the permission check.
    if (name.starts_with(kFrameworkPrefix)) {
      // Checked before the table, so an ungranted name is refused as not allowed whether or not
      // such a command exists.
      if (!context.permissions.allows(window.label(), name)) {
        ty::core::log_warn("security", "framework command refused",
                           {{"window", window.label()}, {"command", name}});
        invoke.reject(errors::command_not_allowed(name, window.label()));
        return;
      }
      const auto& table = framework_commands();
      if (auto it = table.find(name); it != table.end()) {
        it->second(*this, window, invoke);
      } else {
        invoke.reject(errors::command_not_found(name));
      }
      return;
    }
    // A handler may return true with no answer yet, for instance after moving the call to a task.
    // No handler at all counts as not handled.
    bool handled = command_handler && command_handler(invoke);
    if (!handled && !responder.answered()) responder.reject(errors::command_not_found(name));
  } catch (...) {
    // An exception must not unwind into the C code that called in. Nothing is rejected here: if
    // the call is unanswered and no other copy of the responder remains, the page gets the
    // no-answer error when the local ones go away.
    ty::core::log_error(kLogTarget, "command failed", {{"command", name}});
  }
}

std::optional<Monitor> primary_monitor_of_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a monitor marked primary, the first one stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  // Still null when the display has no monitors at all.
  return monitor_of(monitor);
}

}  // namespace ty::webview::detail
