#include <glib.h>
#include <libnotify/notify.h>

#include <cstring>
#include <mutex>
#include <string>

#include "tray/notify.hpp"
#include "tray/tray.hpp"

namespace tray {
namespace {

std::mutex g_notify_lock;

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string notification_body(std::string_view body, bool markup) {
  if (!markup) return std::string(body);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string text = escaped;
  g_free(escaped);
  return text;
}

common::Status show_notification(std::string_view body_in) {
  std::lock_guard lock(g_notify_lock);
  if (!notify_is_initted() && !notify_init("Quillomer")) return common::fail("通知服务不可用");
  // Peers choose the names that end up in these texts: a server that reads markup gets it escaped,
  // one that shows plain text gets it as it is.
  const std::string text = notification_body(body_in, server_reads_markup());
  NotifyNotification* n = notify_notification_new("Quillomer", text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string message = error ? error->message : "通知没有发出";
    if (error) g_error_free(error);
    return common::fail(message);
  }
  return {};
}

}  // namespace tray
