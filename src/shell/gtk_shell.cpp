#include "shell/gtk_shell.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/asset_scope.hpp"
#include "app/embedded_assets.hpp"
#include "common/guard.hpp"
#include "bridge/events.hpp"
#include "shell/commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/schemes.hpp"

namespace shell {
namespace {
GtkShell* g_shell = nullptr;
std::atomic<GApplication*> g_running{nullptr};
}  // namespace

GtkShell::GtkShell(int argc, char** argv) : program_(argc > 0 ? argv[0] : "quillomer") {
#ifdef QUILLOMER_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation_ = true;
#endif
  g_shell = this;
}

GtkShell::~GtkShell() {
  set_main_window(nullptr);
  main_window_.reset();
  if (application_) g_object_unref(application_);
  g_shell = nullptr;
}

void GtkShell::plugin_single_instance(app::SecondInstanceHandler on_second_instance) {
  unique_ = true;
  on_second_instance_ = std::move(on_second_instance);
}

void GtkShell::plugin_notifications() { notifications_ = true; }
void GtkShell::plugin_dialogs() { dialogs_ = true; }

void GtkShell::register_shell_commands(bridge::CommandTable& table) { register_commands(table, dialogs_); }

void GtkShell::invoke_handler(std::shared_ptr<const bridge::Dispatcher> dispatcher) { dispatcher_ = std::move(dispatcher); }

void GtkShell::setup(app::SetupHook hook) { setup_ = std::move(hook); }

app::ShellWindow* GtkShell::window(std::string_view label) {
  if (label != "main") return nullptr;
  return main_window();
}

common::Result<int> GtkShell::run(const app::BuildConfiguration& config) {
  config_ = &config;
  g_set_prgname("quillomer");
  // The window's class is the application id, as the desktop entry's StartupWMClass says, so a
  // dock shows the installed icon for it.
  gdk_set_program_class(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // The second launch is handed to the first over the session bus; without a bus every launch
  // runs on its own.
  GApplicationFlags flags = unique_ ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  application_ = gtk_application_new(config.identifier.c_str(), flags);
  if (!application_) return common::fail("the application could not be created");
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);

  outlet_ = std::make_shared<PageOutlet>();
  bridge::set_outlet(outlet_);
  bridge::set_quit_handler([](int) {
    GApplication* app = g_running.load();
    if (!app) return false;
    on_main_thread([app] { g_application_quit(app); });
    return true;
  });
  bridge::set_exit_cleanup([] { std::fflush(nullptr); });
  bridge::set_main_thread_runner(on_main_thread);

  // The launch's own arguments never reach GApplication: a later launch is only a request to
  // bring the window forward, whatever it was started with.
  char* args[] = {program_.data(), nullptr};
  g_running = G_APPLICATION(application_);
  int status = g_application_run(G_APPLICATION(application_), 1, args);
  g_running = nullptr;

  // The loop has ended: work for it is dropped, and a body waiting for it is answered at once.
  bridge::set_main_thread_runner([](std::function<void()>) {});
  bridge::set_outlet(nullptr);
  set_main_window(nullptr);
  main_window_.reset();
  return status;
}

void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // GApplication calls this from its loop, which cannot take an exception.
  if (!self->activated_) {
    self->activated_ = true;
    common::guarded("程序启动", [self] { self->first_activation(); });
    return;
  }
  if (self->on_second_instance_) common::guarded("再次启动", [self] { self->on_second_instance_(*self, {}, {}); });
}

void GtkShell::first_activation() {
  // Desktop notifications: without a notification service the program goes on without them.
  if (notifications_ && !notify_is_initted()) notify_init(config_->product_name.c_str());

  WebKitWebContext* context = webkit_web_context_get_default();
  // One local page that is never navigated away from: WebKit's smallest caches serve it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto services = std::make_shared<SchemeServices>();
  services->config = config_;
  services->assets = &app::embedded_assets();
  services->scope = &app::asset_scope();
  services->dispatcher = dispatcher_;
  services->outlet = outlet_;
  register_schemes(context, services);

#ifdef QUILLOMER_AUTOMATION
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  main_window_ = std::make_unique<MainWindow>(application_, *config_, context, outlet_, automation_);
  set_main_window(main_window_.get());
  main_window_->load_page();
  (void)main_window_->show();
  if (setup_) setup_(*this);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_->product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->config_->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer) {
  MainWindow* w = main_window();
  return w ? w->view() : nullptr;
}

}  // namespace shell
