/*
 * Wraps one GTK window that holds one WebKit view and connects both to the Core. The constructor
 * builds the window, the script bridge and the view, connects the signals and then loads the first
 * page; the static handlers receive the object as self, record window state and pass events and
 * page calls to the Core. Closing by the user runs on_delete, then on_destroy, which asks the Core
 * to free this object, whereas the Core's own shutdown goes straight to the destructor. detach
 * serves both paths.
 */
#include "native_window.hpp"

#include <cmath>

#include "core.hpp"
#include "ty/core/logging/log.hpp"

namespace ty::webview::detail {

namespace {
// The signal detail after "::" in the constructor spells the same name and has to change with it.
constexpr const char* kBridgeName = "ty";
// Width of the band along the edges of an undecorated window that resizes it.
constexpr double kResizeBorder = 5.0;

// Rounds to the nearest pixel: 800 logical pixels at scale 2 are 1600 physical ones.
unsigned physical(double logical, double scale) {
  return static_cast<unsigned>(std::lround(logical * scale));
}
}  // namespace

NativeWindow::NativeWindow(Core& core, const WindowConfig& config)
    : core_(core), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  // One bound is enough to set the hint; the other is then 0, which puts no limit on that side.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_focus_on_map(window, config.focused);
  // A position counts only when both coordinates are given. With x alone the window is centred if
  // that was asked for, and otherwise placed by the window manager.
  if (config.x && config.y) {
    gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (config.maximized) gtk_window_maximize(window);
  if (config.transparent) {
    // The visual has to be chosen before the window is realized. It is null on a screen without an
    // alpha channel, and the window then keeps its default visual.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
    if (visual != nullptr) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // Without decorations there is no frame to grab, so the view's own edges take over, provided the
  // window may be resized at all.
  resize_edges_ = !config.decorations && config.resizable;

  content_ = webkit_user_content_manager_new();
  // Injected at document start, so the bridge script runs before the page's own scripts, and into
  // the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(page_script(label_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeName,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::ty", G_CALLBACK(on_message),
                   this);

  // The context, the content manager and the automation flag can be given only at construction,
  // hence the plain g_object_new.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context(), "user-content-manager", content_,
      "is-controlled-by-automation", core.automation ? TRUE : FALSE, nullptr));
  // A new widget has a floating reference. Sinking it gives this object a reference of its own, so
  // view_ stays valid after the GTK window is destroyed, until the destructor releases it.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The view paints an opaque background by default, which would hide the window's transparency.
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  if (resize_edges_) {
    // Pointer movement is asked for explicitly, since on_motion needs it to change the cursor near
    // an edge.
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Loading starts after the handlers are connected, so the first navigation already passes
  // through on_decide_policy and on_load_changed.
  webkit_web_view_load_uri(view_, app_url(config.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) gtk_widget_show(window_);
}

NativeWindow::~NativeWindow() {
  // Disconnecting first keeps gtk_widget_destroy from calling on_destroy on an object that is
  // already being destroyed.
  detach();
  // window_ is null when the destructor was reached through on_destroy, as GTK is then already
  // taking the widget down.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(content_);
}

void NativeWindow::detach() {
  // On the on_destroy path this runs twice, the second time from the destructor with window_ null,
  // so the repeat must do nothing.
  if (detached_) return;
  detached_ = true;
  // Matches handlers by their data pointer, so signals connected with this as data need no stored
  // ids.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, kBridgeName);
}

void NativeWindow::toggle_maximize() {
  // Goes by the state last reported to on_state, not by the last request made here.
  if (maximized_) {
    gtk_window_unmaximize(gtk_window());
  } else {
    gtk_window_maximize(gtk_window());
  }
}

void NativeWindow::start_dragging() {
  // The window manager wants the button, place and time of the press that began the drag. The page
  // asks for the drag afterwards, so on_button_press has stored them.
  if (last_press_.valid) {
    gtk_window_begin_move_drag(gtk_window(), static_cast<int>(last_press_.button),
                               last_press_.x_root, last_press_.y_root, last_press_.time);
    return;
  }
  // With no press recorded, the drag starts from the pointer's present position as if button 1
  // were held.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window(), 1, x, y, GDK_CURRENT_TIME);
}

void NativeWindow::set_size(double width, double height) {
  // Fractions are cut off, not rounded: 800.9 becomes 800.
  gtk_window_resize(gtk_window(), static_cast<int>(width), static_cast<int>(height));
}

// Measures the view, not the window, and converts to physical pixels: 800 by 600 at scale 2 gives
// 1600 by 1200.
PhysicalSize NativeWindow::inner_size() const {
  double scale = scale_factor();
  return {physical(gtk_widget_get_allocated_width(GTK_WIDGET(view_)), scale),
          physical(gtk_widget_get_allocated_height(GTK_WIDGET(view_)), scale)};
}

PhysicalPosition NativeWindow::outer_position() const {
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(gtk_window(), &x, &y);
  double scale = scale_factor();
  return {static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale))};
}

// Declared ahead of its definition at the end, because current_monitor needs it first.
std::optional<Monitor> monitor_of(GdkMonitor* monitor);

std::optional<Monitor> NativeWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // A window that has not been realized has no GdkWindow yet, and so no monitor.
  if (gdk_window == nullptr) return std::nullopt;
  return monitor_of(gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window));
}

void NativeWindow::run_script(const std::string& script) {
  // No callback is passed, so the script's result and any error it raises are not reported. The
  // explicit length lets the text be used without relying on a terminator.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Works in the view's logical coordinates. In a view of 800 by 600 the point (797, 3) is at the
// right, as 797 >= 795, and at the top, as 3 < 5, so it gives the north-east corner.
std::optional<GdkWindowEdge> NativeWindow::edge_at(double x, double y) const {
  if (!resize_edges_ || maximized_) return std::nullopt;
  double width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  double height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  bool left = x < kResizeBorder;
  bool right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder;
  bool bottom = y >= height - kResizeBorder;
  // Corners come before sides; otherwise a point in a corner would be taken for a plain top or
  // bottom edge.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  // Handlers are told while the window still exists, but they have no say in whether it closes.
  me->core_.fire_window_event(me->label_, WindowEvent{WindowEventKind::CloseRequested, {}, {}});
  return FALSE;  // the window closes
}

void NativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  me->detach();
  me->window_ = nullptr;  // GTK is destroying it already
  // The Core deletes this object during the call, so nothing after it may touch me. window_ is
  // cleared before it so that the destructor does not destroy the widget again.
  me->core_.window_destroyed(me);
}

// GTK sends this for moves and for size changes alike, so the values are compared with the last
// ones and each event is fired only on a real change.
gboolean NativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  double scale = me->scale_factor();
  PhysicalSize size{physical(event->width, scale), physical(event->height, scale)};
  PhysicalPosition position{static_cast<int>(std::lround(event->x * scale)),
                            static_cast<int>(std::lround(event->y * scale))};
  if (size.width != me->last_size_.width || size.height != me->last_size_.height) {
    me->last_size_ = size;
    me->core_.fire_window_event(me->label_, WindowEvent{WindowEventKind::Resized, size, {}});
    nlohmann::json payload{{"width", size.width}, {"height", size.height}};
    // Goes to this window's page alone, and there only if it listens for the event. At 800 by 600
    // and scale 2 the payload holds width 1600 and height 1200.
    me->core_.deliver_event("ty://resized", json_text(payload), &me->label_);
  }
  if (position.x != me->last_position_.x || position.y != me->last_position_.y) {
    me->last_position_ = position;
    me->core_.fire_window_event(me->label_, WindowEvent{WindowEventKind::Moved, {}, position});
  }
  return FALSE;
}

gboolean NativeWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  // The mask carries the complete new state, so both flags are set afresh on every event,
  // whichever bit changed.
  me->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  me->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean NativeWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  me->core_.fire_window_event(me->label_, WindowEvent{WindowEventKind::Focused, {}, {}});
  return FALSE;
}

gboolean NativeWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  me->core_.fire_window_event(me->label_, WindowEvent{WindowEventKind::Unfocused, {}, {}});
  return FALSE;
}

gboolean NativeWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  // GDK reports double and triple clicks as extra events after the plain presses; they are left to
  // the page.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  // Stored for any button, so a later start_dragging can hand the window manager the real press.
  me->last_press_ = Press{true, event->button, static_cast<gint>(event->x_root),
                          static_cast<gint>(event->y_root), event->time};
  if (event->button == 1) {
    if (auto edge = me->edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(me->gtk_window(), *edge, static_cast<int>(event->button),
                                   static_cast<gint>(event->x_root),
                                   static_cast<gint>(event->y_root), event->time);
      // TRUE stops the event here, so a press that starts a resize does not also click something
      // in the page.
      return TRUE;
    }
  }
  return FALSE;
}

gboolean NativeWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  auto edge = me->edge_at(event->x, event->y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (edge) {
    // Indexed by the numeric value of GdkWindowEdge, so the order must follow that enum:
    // north-west is 0, north 1, west 3 and south-east 7.
    static constexpr const char* names[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                            "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), names[*edge]);
    gdk_window_set_cursor(gdk_window, cursor);
    // The GdkWindow keeps its own reference to the cursor.
    if (cursor != nullptr) g_object_unref(cursor);
    me->edge_cursor_ = true;
    return TRUE;
  }
  // The cursor is reset once, on leaving the band. Doing it on each movement would wipe out the
  // cursors the page sets itself.
  if (me->edge_cursor_) {
    gdk_window_set_cursor(gdk_window, nullptr);
    me->edge_cursor_ = false;
  }
  return FALSE;
}

gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // FALSE leaves the decision to WebKit, which goes on with the load. A missing address counts
      // as foreign and is refused below.
      if (uri != nullptr && is_app_url(uri)) return FALSE;
      // Links, scripts and dropped files never take the window away from the
      // application's own pages.
      webkit_policy_decision_ignore(decision);
      ty::core::log_warn("security", "navigation away from the application refused",
                         {{"window", me->label_}});
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      ty::core::log_warn("security", "new window from the page refused", {{"window", me->label_}});
      return TRUE;
    // Other decisions, such as those about responses, get WebKit's default treatment.
    default:
      return FALSE;
  }
}

GtkWidget* NativeWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Null means that no view is made for the request, which backs up the refusal in
  // on_decide_policy.
  return nullptr;
}

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  // A committed load replaces the document, and the old page's listeners go with it. Keeping their
  // counts would make deliver_event send events to a page that never asked for them.
  if (event == WEBKIT_LOAD_COMMITTED) me->listeners.clear();
}

gboolean NativeWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  auto* me = static_cast<NativeWindow*>(self);
  me->core_.handle_call(*me, value, reply);
  // TRUE tells WebKit that the message is taken care of, which leaves the answer through reply to
  // handle_call.
  return TRUE;
}

// GDK gives the geometry in logical pixels, so position and size are multiplied by the scale: 1920
// by 1080 at x 1920 and scale 2 becomes 3840 by 2160 at x 3840. A monitor without a model name
// gets an empty one.
std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model != nullptr ? model : "",
                 area.x * scale,
                 area.y * scale,
                 static_cast<unsigned>(area.width * scale),
                 static_cast<unsigned>(area.height * scale),
                 static_cast<double>(scale)};
}

}  // namespace ty::webview::detail
