/*
 * Shows desktop notifications through libnotify, whose process-wide init state links the two
 * functions: until init succeeds, showing one returns a failure.
 */
#include "shell/notifications.hpp"

#include <libnotify/notify.h>

#include <string>

namespace shell {

void init_notifications(const char* app_name) {
  if (!notify_is_initted()) notify_init(app_name);
}

common::Status show_notification(std::string_view title, std::string_view body) {
  if (!notify_is_initted()) return common::fail("notifications are not available");
  // Views need not end in a null byte, which the C calls below rely on.
  std::string t(title), b(body);
  gchar* escaped = g_markup_escape_text(b.c_str(), -1);
  NotifyNotification* n = notify_notification_new(t.c_str(), escaped, nullptr);
  g_free(escaped);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) {
    // Copied before the error that owns the message is freed.
    std::string text = error ? error->message : "notification failed";
    if (error) g_error_free(error);
    return common::fail(text);
  }
  return {};
}

}  // namespace shell
