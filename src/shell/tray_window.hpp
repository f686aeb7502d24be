#pragma once
#include <memory>

#include "tray/tray.hpp"

namespace shell {

// Window "main" for the tray: shown, hidden and watched (hidden or minimised) from any thread.
// Made on the main thread, once the window exists.
std::shared_ptr<tray::MainWindow> tray_main_window();

}  // namespace shell
