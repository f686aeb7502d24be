// The data-document, data-directory file and history commands. All are synchronous: the
// dispatcher runs them one at a time, which is what keeps two changes of one file from overlapping.
#include <boost/json/array.hpp>

#include "bridge/command.hpp"
#include "docs/app_files.hpp"
#include "docs/documents.hpp"
#include "docs/history.hpp"

namespace docs {
namespace json = boost::json;
using bridge::Answer;
using bridge::Args;

namespace {

Answer null_or_error(const common::Status& s) {
  if (!s) return std::unexpected(s.error());
  return json::value(nullptr);
}

}  // namespace

void register_commands(bridge::CommandTable& table) {
  table.add_sync("read_data_json", [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    return read_data_json(name);
  });
  table.add_sync("write_data_json", [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    Q_TRY(value, a.json("value"));
    return null_or_error(write_data_json(name, value));
  });
  table.add_sync("backup_data_file", [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    Q_TRY(backup, backup_data_file(name));
    return json::value(backup);
  });

  table.add_sync("read_app_data_file", [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_TRY(encoded, read_app_data_file(path));
    return json::value(encoded);
  });
  table.add_sync("delete_app_data_file", [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    return null_or_error(delete_app_data_file(path));
  });
  table.add_sync("app_data_files_exist", [](const Args& a) -> Answer {
    Q_TRY(paths, a.strings("paths"));
    Q_TRY(found, app_data_files_exist(paths));
    json::array out;
    out.reserve(found.size());
    for (bool f : found) out.push_back(f);
    return out;
  });

  table.add_sync("list_history", [](const Args&) -> Answer {
    Q_TRY(entries, list_history());
    json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(history_entry_json(e));
    return out;
  });
  table.add_sync("append_history", [](const Args& a) -> Answer {
    Q_TRY(entry, a.record<HistoryEntry>("entry", read_history_entry));
    return null_or_error(append_history(entry));
  });
  table.add_sync("remove_history", [](const Args& a) -> Answer {
    Q_TRY(ids, a.strings("ids"));
    return null_or_error(remove_history(ids));
  });
}

}  // namespace docs
