/*
 * Shows GTK's native file chooser and hands the choice to a callback later, so the main loop keeps
 * running meanwhile. Both entry points go through one function that configures the chooser, stores
 * the callback in a heap record and connects the response signal. When the user answers, the
 * signal handler takes that record back, turns the selection into JSON, calls the callback and
 * releases the dialog.
 */
#include "shell/dialogs.hpp"

#include <boost/json/array.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "common/guard.hpp"

namespace shell {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

// Owned by the signal connection as a raw pointer until on_response takes it over; it also carries
// the only reference to the dialog, which on_response drops.
struct Pending {
  GtkFileChooserNative* dialog;
  bool multiple;
  DialogDone done;
};

void add_filters(GtkFileChooser* chooser, const app::DialogOptions& options) {
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, app::extension_glob(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A default path that is a folder opens there; a file path opens in its folder with the name
// filled in (save) or selected (open).
void apply_default_path(GtkFileChooser* chooser, const app::DialogOptions& options, bool save) {
  if (!options.default_path || options.default_path->empty()) return;
  fs::path p(*options.default_path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // A relative path leaves the folder alone: saving with "notes.txt" only fills in the name, and
  // opening with it selects nothing. The error_code overloads keep a failed file check from
  // throwing.
  if (p.has_parent_path() && p.is_absolute() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (save) {
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (p.is_absolute() && fs::exists(p, ec)) {
    gtk_file_chooser_select_filename(chooser, p.c_str());
  }
}

// Any response but accept becomes null. GTK hands over both the list and its strings, so they are
// freed once copied into JSON. An accept without files gives an empty array when `multiple` is
// set, otherwise null.
json::value chosen(GtkNativeDialog* native, gint response, bool multiple) {
  if (response != GTK_RESPONSE_ACCEPT) return nullptr;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
  json::array list;
  for (GSList* it = files; it; it = it->next) list.emplace_back(static_cast<const char*>(it->data));
  g_slist_free_full(files, g_free);
  if (multiple) return list;
  return list.empty() ? json::value(nullptr) : list.front();
}

// GTK calls this from its loop: the call the dialog answers is answered whatever happens here.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  const DialogDone done = std::move(pending->done);
  common::guarded_reply("文件对话框", done, [&] { done(chosen(native, response, pending->multiple)); });
  // Comes last because chosen() still reads the file names from this dialog.
  g_object_unref(pending->dialog);
}

void show(GtkWindow* parent, const app::DialogOptions& options, bool save, DialogDone done) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  const char* title = options.title ? options.title->c_str() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options);
  apply_default_path(chooser, options, save);
  // `multiple` is forced to false for a save, matching the chooser set up above, so a save answers
  // a single path even if the options ask for several.
  auto* pending = new Pending{dialog, !save && options.multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const app::DialogOptions& options, DialogDone done) {
  show(parent, options, false, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const app::DialogOptions& options, DialogDone done) {
  show(parent, options, true, std::move(done));
}

}  // namespace shell
