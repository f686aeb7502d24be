#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/start.hpp"
#include "shell/main_window.hpp"
#include "shell/page_outlet.hpp"

namespace shell {

// The desktop shell over GTK 3 and WebKitGTK: a GtkApplication (which also keeps the program to
// one instance per session), the web context with the program's schemes, and window "main".
class GtkShell : public app::ShellBuilder, public app::AppHandle {
 public:
  // The process's arguments are not the program's options; only a test build reads
  // "--automation" (the WebDriver launch) from them.
  GtkShell(int argc, char** argv);
  ~GtkShell() override;

  // app::ShellBuilder
  void plugin_single_instance(app::SecondInstanceHandler on_second_instance) override;
  void plugin_notifications() override;
  void plugin_dialogs() override;
  void register_shell_commands(bridge::CommandTable& table) override;
  void invoke_handler(std::shared_ptr<const bridge::Dispatcher> dispatcher) override;
  void setup(app::SetupHook hook) override;
  common::Result<int> run(const app::BuildConfiguration& config) override;

  // app::AppHandle
  app::ShellWindow* window(std::string_view label) override;

 private:
  static void on_activate(GApplication*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  void first_activation();

  std::string program_;
  bool automation_ = false;
  bool unique_ = false;
  bool notifications_ = false;
  bool dialogs_ = false;
  app::SecondInstanceHandler on_second_instance_;
  app::SetupHook setup_;
  std::shared_ptr<const bridge::Dispatcher> dispatcher_;
  std::shared_ptr<PageOutlet> outlet_;
  const app::BuildConfiguration* config_ = nullptr;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<MainWindow> main_window_;
  bool activated_ = false;
};

}  // namespace shell
