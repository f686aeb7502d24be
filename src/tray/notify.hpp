#pragma once
#include <string>
#include <string_view>

namespace tray {

// The body as the notification server should get it: escaped when the server reads markup.
std::string notification_body(std::string_view body, bool server_reads_markup);

}  // namespace tray
