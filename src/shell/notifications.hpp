#pragma once
#include <string_view>

#include "common/result.hpp"

namespace shell {

// Desktop notifications (libnotify). init once at start; show from the main thread.
void init_notifications(const char* app_name);
// A notification with this title and body; the body is shown as plain text (servers that read
// markup get it escaped, since parts of it may come from peers).
common::Status show_notification(std::string_view title, std::string_view body);

}  // namespace shell
