#include "platform/open.hpp"

#include <gio/gio.h>

#include <mutex>

namespace platform {
namespace {

std::string take_error(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

class DesktopLauncher final : public Launcher {
 public:
  common::Status launch_uri(const std::string& uri) override {
    GError* error = nullptr;
    // Starts the handler registered for the URI's scheme or file type and returns at once; the
    // URI reaches the program as one argument.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return common::fail(take_error(error, "no application can open this address"));
    }
    return {};
  }

  common::Status show_item(const std::string& uri) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return common::fail(take_error(error, "no session bus"));
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kShowItemTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return common::fail(take_error(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
  }

 private:
  // The call runs on the main thread: a file manager that is started by the call answers well
  // within this; one that hangs must not freeze the window for long.
  static constexpr int kShowItemTimeoutMs = 3000;
};

std::mutex g_mutex;
std::shared_ptr<Launcher> g_launcher;

}  // namespace

std::shared_ptr<Launcher> launcher() {
  std::lock_guard lock(g_mutex);
  if (!g_launcher) g_launcher = std::make_shared<DesktopLauncher>();
  return g_launcher;
}

void set_launcher(std::shared_ptr<Launcher> replacement) {
  std::lock_guard lock(g_mutex);
  g_launcher = std::move(replacement);
}

common::Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return common::fail(take_error(error, "not an absolute path"));
  std::string text(uri);
  g_free(uri);
  return text;
}

common::Status open_folder(const std::filesystem::path& folder) {
  Q_TRY(uri, file_uri(folder));
  return launcher()->launch_uri(uri);
}

common::Status open_url(const std::string& url) { return launcher()->launch_uri(url); }

common::Status reveal_file(const std::filesystem::path& file) {
  Q_TRY(uri, file_uri(file));
  if (launcher()->show_item(uri)) return {};
  return open_folder(file.parent_path());
}

}  // namespace platform
