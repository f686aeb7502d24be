#pragma once
#include <gtk/gtk.h>

#include <boost/json/value.hpp>
#include <functional>

#include "app/dialog_options.hpp"
#include "common/result.hpp"

namespace shell {

// The native open and save dialogs, shown without blocking the main loop. `done` gets the chosen
// path (a list when `multiple` is set), null when the user cancels, or the internal error when
// reading the choice failed. `done` must ignore a second answer. Main thread only.
using DialogDone = std::function<void(common::Result<boost::json::value>)>;
void show_open_dialog(GtkWindow* parent, const app::DialogOptions& options, DialogDone done);
void show_save_dialog(GtkWindow* parent, const app::DialogOptions& options, DialogDone done);

}  // namespace shell
