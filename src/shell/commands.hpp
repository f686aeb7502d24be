#pragma once
#include "bridge/command.hpp"

namespace shell {

// The shell's own commands, which the page calls for its window and the native dialogs:
//   app_version                         -> "0.1.3"
//   window_minimize, window_unminimize, window_toggle_maximize, window_show, window_hide,
//   window_set_focus                    -> null
//   window_is_maximized                 -> bool
//   window_close                        -> null; a close request ("window://close-requested" to the
//                                          page while it intercepts closes, else the window closes)
//   window_destroy                      -> null; the window closes and the program ends
//   window_start_dragging               -> null; moves the window with the held mouse button
//   window_intercept_close {enabled}    -> null; the page handles close requests itself
//   dialog_open {options}, dialog_save {options} -> path, path list or null (with dialogs)
void register_commands(bridge::CommandTable& table, bool with_dialogs = true);

}  // namespace shell
