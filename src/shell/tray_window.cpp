#include "shell/tray_window.hpp"

#include <gtk/gtk.h>

#include <atomic>

#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"

namespace shell {
namespace {

// The window's visibility and minimised state, kept from its own signals so that the tray's blink
// can ask from a worker thread without touching GTK there.
class TrayWindow final : public tray::MainWindow {
 public:
  TrayWindow() {
    shell::MainWindow* w = main_window();
    if (!w) return;
    GtkWidget* widget = GTK_WIDGET(w->gtk_window());
    alive_ = true;
    visible_ = gtk_widget_get_visible(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    minimised_ = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    g_signal_connect(widget, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
      static_cast<TrayWindow*>(self)->visible_ = true;
    }), this);
    g_signal_connect(widget, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
      static_cast<TrayWindow*>(self)->visible_ = false;
    }), this);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
      static_cast<TrayWindow*>(self)->minimised_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      return FALSE;
    }), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
      static_cast<TrayWindow*>(self)->alive_ = false;
    }), this);
  }

  bool exists() const override { return alive_; }

  void present() override {
    on_main_thread([] {
      shell::MainWindow* w = main_window();
      if (!w) return;
      (void)w->unminimize();
      (void)w->show();
      (void)w->set_focus();
    });
  }

  common::Status hide() override {
    on_main_thread([] {
      if (shell::MainWindow* w = main_window()) w->hide();
    });
    return {};
  }

  bool needs_attention() const override { return alive_ && (!visible_ || minimised_); }

 private:
  std::atomic<bool> alive_{false}, visible_{false}, minimised_{false};
};

}  // namespace

std::shared_ptr<tray::MainWindow> tray_main_window() {
  // Lives as long as the process: its signal handlers point at it.
  static auto window = std::make_shared<TrayWindow>();
  return window;
}

}  // namespace shell
