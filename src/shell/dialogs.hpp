#pragma once
#include <gtk/gtk.h>

#include <boost/json/value.hpp>
#include <functional>

#include "app/dialog_options.hpp"

namespace shell {

// The native open and save dialogs, shown without blocking the main loop. `done` gets the chosen
// path (a list when `multiple` is set) or null when the user cancels. Main thread only.
void show_open_dialog(GtkWindow* parent, const app::DialogOptions& options, std::function<void(boost::json::value)> done);
void show_save_dialog(GtkWindow* parent, const app::DialogOptions& options, std::function<void(boost::json::value)> done);

}  // namespace shell
