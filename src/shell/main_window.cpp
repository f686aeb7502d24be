#include "shell/main_window.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/events.hpp"
#include "common/guard.hpp"
#include "common/text.hpp"
#include "shell/gl_probe.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

#ifdef QUILLOMER_TESTING
// Test builds: with QUILLOMER_TEST_PAINT_LOG set, each time the window shows the page a line goes to
// that file: the time (Unix ms), the pixels drawn and the rectangles (WxH+X+Y). Without a GPU the
// page repaints only what changed, and this is where a measure sees how much that was.
gboolean log_paint(GtkWidget*, cairo_t* cr, gpointer) {
  static FILE* out = [] {
    const char* path = std::getenv("QUILLOMER_TEST_PAINT_LOG");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  if (!out) return FALSE;
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  double area = 0;
  std::string rects;
  if (list->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      area += r.width * r.height;
      rects += fmt::format(" {}x{}+{}+{}", r.width, r.height, r.x, r.y);
    }
  }
  cairo_rectangle_list_destroy(list);
  std::fprintf(out, "%.3f %.0f%s\n", static_cast<double>(g_get_real_time()) / 1000.0, area, rects.c_str());
  std::fflush(out);
  return FALSE;
}
#endif

// Width of the band along the border where the pointer resizes the window, and the length of the
// corner zones along each side.
constexpr double kEdge = 5;
constexpr double kCorner = 14;

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

MainWindow* g_main_window = nullptr;

}  // namespace

MainWindow* main_window() { return g_main_window && g_main_window->alive() ? g_main_window : nullptr; }
void set_main_window(MainWindow* window) { g_main_window = window; }

MainWindow::MainWindow(GtkApplication* application, const app::BuildConfiguration& config, WebKitWebContext* context,
                       std::shared_ptr<PageOutlet> outlet, bool automation)
    : config_(config), outlet_(std::move(outlet)) {
  const auto& wc = config.main_window;
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.width, wc.height);
  gtk_window_set_decorated(window_, wc.decorated);
  gtk_window_set_resizable(window_, wc.resizable);

  // The background shows before the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", wc.background.r, wc.background.g,
                                 wc.background.b, wc.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is never left for another, so a back-forward cache would only hold memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
#ifdef QUILLOMER_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  // Timers and animations keep their pace while the window is hidden or covered.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    for (const auto& id : config.web_view.disabled_features)
      if (id == webkit_feature_get_identifier(f)) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
  // Without a GPU, compositing runs on software OpenGL; painting straight into the window costs
  // about half the CPU per frame and keeps the web process's GL buffers out of memory.
  const bool software = !gpu_renders();
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (config.web_view.force_animations) {
    // The engine reports reduced motion when the toolkit's animations are off.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  GdkRGBA bg{wc.background.r / 255.0, wc.background.g / 255.0, wc.background.b / 255.0, wc.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  if (software) {
    // The page trades its blurred glass, which only compositing draws, for a denser tint.
    WebKitUserScript* script = webkit_user_script_new("window.__quillomerRender = 'software'", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  outlet_->attach(view_);

  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
#ifdef QUILLOMER_TESTING
  g_signal_connect(view_, "draw", G_CALLBACK(log_paint), nullptr);
#endif
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // After the engine's own handler, which asks for every drag's data before the page hears of it.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
}

MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void MainWindow::load_page() {
  std::string uri = config_.app_origin + "/" + config_.main_window.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

common::Status MainWindow::unminimize() {
  if (!window_) return common::fail("window is gone");
  gtk_window_deiconify(window_);
  return {};
}

common::Status MainWindow::show() {
  if (!window_) return common::fail("window is gone");
  gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

common::Status MainWindow::set_focus() {
  if (!window_) return common::fail("window is gone");
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

common::Status MainWindow::set_icon(const app::RgbaImage& image) {
  if (!window_) return common::fail("window is gone");
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
    return common::fail("icon has the wrong size");
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return common::fail("icon could not be made");
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

void MainWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void MainWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

bool MainWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

void MainWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void MainWindow::request_close() {
  if (!window_) return;
  if (intercept_close_) {
    bridge::emit_event("window://close-requested", nullptr);
    return;
  }
  destroy_later();
}

void MainWindow::destroy_later() {
  // Not inside the web view's own callback: the view goes with the window.
  GtkWindow* w = window_;
  if (!w) return;
  g_object_ref(w);
  later_on_main_thread([w] {
    gtk_widget_destroy(GTK_WIDGET(w));
    g_object_unref(w);
  });
}

common::Status MainWindow::start_dragging() {
  if (!window_) return common::fail("window is gone");
  if (!button_down_) return {};  // the press already ended: nothing to move
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_button_), static_cast<gint>(press_x_root_),
                             static_cast<gint>(press_y_root_), press_time_);
  button_down_ = false;
  return {};
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->intercept_close_) return FALSE;
  common::guarded("窗口关闭事件", [] { bridge::emit_event("window://close-requested", nullptr); });
  return TRUE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->outlet_->attach(nullptr);
  self->window_ = nullptr;
  self->view_ = nullptr;
}

void MainWindow::emit_resized() {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  bool maximized = gtk_window_is_maximized(window_);
  if (w == last_width_ && h == last_height_ && maximized == last_maximized_) return;
  last_width_ = w;
  last_height_ = h;
  last_maximized_ = maximized;
  boost::json::object size;
  size["width"] = w;
  size["height"] = h;
  bridge::emit_event("window://resized", std::move(size));
}

// GTK calls these from its loop, which cannot take an exception: what the page is told of a new
// size is logged instead when it fails.
gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  common::guarded("窗口尺寸事件", [data] { static_cast<MainWindow*>(data)->emit_resized(); });
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  common::guarded("窗口状态事件", [data] { static_cast<MainWindow*>(data)->emit_resized(); });
  return FALSE;
}

bool MainWindow::edge_at(double x, double y, GdkWindowEdge& edge) const {
  if (!config_.main_window.resizable || !window_ || gtk_window_is_maximized(window_)) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) return false;
  int w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  bool near_left = x < kCorner, near_right = x >= w - kCorner, near_top = y < kCorner, near_bottom = y >= h - kCorner;
  if ((top && near_left) || (left && near_top)) edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if ((top && near_right) || (right && near_top)) edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if ((bottom && near_left) || (left && near_bottom)) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if ((bottom && near_right) || (right && near_bottom)) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top) edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left) edge = GDK_WINDOW_EDGE_WEST;
  else if (right) edge = GDK_WINDOW_EDGE_EAST;
  else return false;
  return true;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  GdkWindowEdge edge;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (self->edge_at(event->x, event->y, edge)) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge));
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
    self->cursor_on_edge_ = true;
    return TRUE;  // the page does not see the pointer on the resize band
  }
  if (self->cursor_on_edge_) {
    gdk_window_set_cursor(gdk, nullptr);
    self->cursor_on_edge_ = false;
  }
  return FALSE;
}

gboolean MainWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  GdkWindowEdge edge;
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY && self->edge_at(event->x, event->y, edge)) {
    gtk_window_begin_resize_drag(self->window_, edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    self->button_down_ = true;
    self->press_button_ = event->button;
    self->press_x_root_ = event->x_root;
    self->press_y_root_ = event->y_root;
    self->press_time_ = event->time;
  }
  return FALSE;
}

gboolean MainWindow::on_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<MainWindow*>(data)->button_down_ = false;
  return FALSE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the numbering of pushed messages restarts and closes are no longer
    // intercepted until the new page asks again.
    self->intercept_close_ = false;
    common::guarded("页面载入事件", [self] { self->outlet_->page_started(); });
  }
}

void MainWindow::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                       gpointer self) {
  // A list longer than this is no file manager's: it is dropped rather than held.
  constexpr gint kMaxUriList = 4 * 1024 * 1024;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  common::guarded("拖入的文件列表", [self, data] {
    auto* window = static_cast<MainWindow*>(self);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (bytes && length > 0 && length <= kMaxUriList) {
      window->dropped_uri_list_.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
      // URIs are ASCII; a list that is not even UTF-8 is no list to hand the page.
      if (!common::is_valid_utf8(window->dropped_uri_list_)) window->dropped_uri_list_.clear();
    } else {
      window->dropped_uri_list_.clear();
    }
  });
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    const std::string& origin = self->config_.app_origin;
    // The view only ever shows the program's own page: dropped files, links and redirects to
    // anything else do not navigate it.
    if (!(u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/'))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace shell
