/*
 * Ties each library command name to its body: a handler decodes its arguments by name, calls the
 * matching function from bodies.hpp and returns that function's answer. Q_TRY leaves the handler
 * with the decoding error, so a body runs only after all its arguments have been decoded. The
 * handlers hold no state of their own and are all registered under one shared key.
 */
#include "bridge/command.hpp"
#include "library/bodies.hpp"
#include "library/library.hpp"

namespace library {

// The library is one store: its configuration, favourites and folder tree change together (a
// move or rename re-points favourites), so its calls keep one order among themselves.
constexpr const char* kLibraryKey = "library";

// Commands that only read name kLibraryKey too. A new command registered without it would drop out
// of the common order and could run while a move or rename is half done.
void register_commands(bridge::CommandTable& table) {
  table.add_sync("library_root", {kLibraryKey}, [](const bridge::Args&) { return root_command(); });
  // The return type is spelled out where Q_TRY is used, because its early return of an error and
  // the body's answer need one common type. Handlers without arguments can leave it to deduction.
  table.add_sync("library_set_root", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    return set_root_command(path);
  });
  table.add_sync("library_reset_root", {kLibraryKey}, [](const bridge::Args&) { return reset_root_command(); });
  table.add_sync("library_list", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    return list_command(relative);
  });
  table.add_sync("library_open", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    return open_command(relative);
  });
  table.add_sync("library_search", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    // Decoding follows the written order, so when both arguments are missing the error is the one
    // for relative.
    Q_TRY(query, a.str("query"));
    return search_command(relative, query);
  });
  table.add_sync("library_favorite", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    Q_TRY(on, a.boolean("on"));
    return favorite_command(relative, on);
  });
  table.add_sync("library_favorites", {kLibraryKey}, [](const bridge::Args&) { return favorites_command(); });
  table.add_sync("library_mkdir", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    Q_TRY(name, a.str("name"));
    return mkdir_command(relative, name);
  });
  table.add_sync("library_rename", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    Q_TRY(name, a.str("name"));
    return rename_command(relative, name);
  });
  table.add_sync("library_move", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    Q_TRY(dest, a.str("dest"));
    return move_command(relative, dest);
  });
  table.add_sync("library_delete", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    return delete_command(relative);
  });
  // An absent optional argument is not an error, but a failure to decode one still ends the
  // command before import_command is called.
  table.add_sync("library_import", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    Q_TRY(file_name, a.opt_str("fileName"));
    Q_TRY(bytes, a.opt_str("bytesBase64"));
    Q_TRY(src, a.opt_str("srcPath"));
    return import_command(relative, file_name, bytes, src);
  });
  table.add_sync("library_read_text", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    return read_text_command(relative);
  });
  table.add_sync("library_reveal", {kLibraryKey}, [](const bridge::Args& a) -> Answer {
    Q_TRY(relative, a.str("relative"));
    return reveal_command(relative);
  });
}

}  // namespace library
