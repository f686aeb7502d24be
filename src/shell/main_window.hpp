#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/build_configuration.hpp"
#include "app/start.hpp"
#include "shell/page_outlet.hpp"

namespace shell {

// Window "main": an undecorated GtkWindow holding the web view. It draws no frame of its own, so
// it offers resize edges along its border and moves when the page asks (start_dragging). A close
// request goes to the page as "window://close-requested" once the page intercepts closes.
class MainWindow : public app::ShellWindow {
 public:
  MainWindow(GtkApplication* application, const app::BuildConfiguration& config, WebKitWebContext* context,
             std::shared_ptr<PageOutlet> outlet, bool automation);
  ~MainWindow() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

  void load_page();

  // app::ShellWindow
  common::Status unminimize() override;
  common::Status show() override;
  common::Status set_focus() override;
  common::Status set_icon(const app::RgbaImage& image) override;

  // The window commands.
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;
  void hide();
  void request_close();
  void destroy_later();
  common::Status start_dragging();
  void set_close_interception(bool on) { intercept_close_ = on; }
  // The "text/uri-list" of the last drag onto the page that offered one ("" when its data did not
  // come). The engine gives the page neither the files nor the list of such a drag from another
  // program, so the page asks here when it is dropped.
  const std::string& dropped_uri_list() const { return dropped_uri_list_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

  bool edge_at(double x, double y, GdkWindowEdge& edge) const;
  void emit_resized();

  const app::BuildConfiguration& config_;
  std::shared_ptr<PageOutlet> outlet_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool intercept_close_ = false;
  bool cursor_on_edge_ = false;
  int last_width_ = 0, last_height_ = 0;
  bool last_maximized_ = false;
  // The last press on the page, which a drag asked for by the page continues.
  bool button_down_ = false;
  guint press_button_ = 0;
  double press_x_root_ = 0, press_y_root_ = 0;
  guint32 press_time_ = 0;
  std::string dropped_uri_list_;
};

// Window "main" while it exists (main thread only), for the shell's commands and the tray.
MainWindow* main_window();
// The shell names its window once made, and nullptr before it goes (main thread only).
void set_main_window(MainWindow* window);

}  // namespace shell
