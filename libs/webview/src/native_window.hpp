#pragma once
// One GTK window holding one web view, on the main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ty/webview/app.hpp"
#include "ty/webview/context.hpp"

namespace ty::webview::detail {

class Core;

class NativeWindow {
 public:
  NativeWindow(Core& core, const WindowConfig& config);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  WebKitWebView* view() const { return view_; }

  bool is_maximized() const { return maximized_; }
  bool is_minimized() const { return minimized_; }
  bool is_visible() const { return gtk_widget_get_visible(window_); }
  bool is_resizable() const { return gtk_window_get_resizable(gtk_window()); }
  bool is_decorated() const { return gtk_window_get_decorated(gtk_window()); }
  bool is_focused() const { return gtk_window_is_active(gtk_window()); }
  void toggle_maximize();
  void start_dragging();
  void set_size(double width, double height);
  double scale_factor() const { return gtk_widget_get_scale_factor(window_); }
  PhysicalSize inner_size() const;
  PhysicalPosition outer_position() const;
  std::optional<Monitor> current_monitor() const;
  void run_script(const std::string& script);
  // Disconnects every signal that points at this object; called before the
  // widgets go away.
  void detach();

  // How many listeners the page holds per event name; cleared on a new page.
  std::map<std::string, int, std::less<>> listeners;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  // The resize edge under a point of the view, when the window takes resizes
  // from its own edges.
  std::optional<GdkWindowEdge> edge_at(double x, double y) const;

  Core& core_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool detached_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool resize_edges_ = false;
  bool edge_cursor_ = false;
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  struct Press {
    bool valid = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } last_press_;
};

// The page-side interface injected into every page of a window.
std::string page_script(const std::string& window_label);

}  // namespace ty::webview::detail
