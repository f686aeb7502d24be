// The data-document, data-directory file and history commands. All are synchronous and keyed by
// the file they touch (the history by its store): two calls on one file never overlap and keep
// their order, while calls on different files run side by side.
#include <boost/json/array.hpp>

#include "bridge/command.hpp"
#include "common/data_dir.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "docs/app_files.hpp"
#include "docs/documents.hpp"
#include "docs/history.hpp"

namespace docs {
namespace json = boost::json;
using bridge::Answer;
using bridge::Args;

namespace {

// Commands with nothing to return answer JSON null on success, so the caller can tell them from a
// failure by the error alone.
Answer null_or_error(const common::Status& s) {
  if (!s) return std::unexpected(s.error());
  return json::value(nullptr);
}

// The document a call names, as a file key; none when the name is refused (the body answers it).
bridge::Keys document_key() {
  // The key is built from the checked and trimmed name, so " tasks.json" and "tasks.json" give the
  // same key and wait for each other. Without a data directory there is no path to build, hence no
  // key, and the body meets the same error again and answers it.
  return bridge::Keys::of_args([](const Args& a) -> std::vector<std::string> {
    auto name = a.str("fileName");
    if (!name) return {};
    auto valid = validate_data_file_name(*name);
    auto dir = common::app_data_dir();
    if (!valid || !dir) return {};
    return {bridge::file_key((*dir / *valid).string())};
  });
}

// Trimming gives a padded path the same key as the bare one.
std::string app_file_key(std::string_view path) { return bridge::file_key(std::string(common::trim_unicode_space(path))); }

// "paths" yields one key for each listed path, so such a call is ordered against calls on any of
// them; another argument name yields a single key. A missing or mistyped argument gives no keys
// and is reported by the command body, which reads it again.
bridge::Keys app_file_keys(const char* key) {
  return bridge::Keys::of_args([key](const Args& a) -> std::vector<std::string> {
    std::vector<std::string> keys;
    if (std::string_view(key) == "paths") {
      if (auto paths = a.strings(key)) {
        for (const auto& p : *paths) keys.push_back(app_file_key(p));
      }
    } else if (auto path = a.str(key)) {
      keys.push_back(app_file_key(*path));
    }
    return keys;
  });
}

// No history argument names a file, so the three history commands share this fixed key and run one
// after another.
constexpr const char* kHistoryKey = "history";

}  // namespace

void register_commands(bridge::CommandTable& table) {
  // The name is passed on raw: read_data_json validates it again, because the key function drops
  // the reason for a refusal.
  table.add_sync("read_data_json", document_key(), [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    return read_data_json(name);
  });
  table.add_sync("write_data_json", document_key(), [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    Q_TRY(value, a.json("value"));
    // A JSON null in `value` is written as a document of its own, and reading it back answers the
    // same null as a missing file.
    return null_or_error(write_data_json(name, value));
  });
  table.add_sync("backup_data_file", document_key(), [](const Args& a) -> Answer {
    Q_TRY(name, a.str("fileName"));
    Q_TRY(backup, backup_data_file(name));
    return json::value(backup);
  });

  table.add_sync("read_app_data_file", app_file_keys("path"), [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_TRY(encoded, read_app_data_file(path));
    return json::value(encoded);
  });
  table.add_sync("delete_app_data_file", app_file_keys("path"), [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    return null_or_error(delete_app_data_file(path));
  });
  table.add_sync("app_data_files_exist", app_file_keys("paths"), [](const Args& a) -> Answer {
    Q_TRY(paths, a.strings("paths"));
    Q_TRY(found, app_data_files_exist(paths));
    json::array out;
    out.reserve(found.size());
    // Elements of vector<bool> are proxies; the loop's `bool` turns each into a plain value the
    // JSON array can hold.
    for (bool f : found) out.push_back(f);
    return out;
  });

  table.add_sync("list_history", {kHistoryKey}, [](const Args&) -> Answer {
    Q_TRY(entries, list_history());
    json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(history_entry_json(e));
    return out;
  });
  table.add_sync("append_history", {kHistoryKey}, [](const Args& a) -> Answer {
    // The entry is parsed in full before append_history takes its lock, so a malformed one leaves
    // the stored list untouched.
    Q_TRY(entry, a.record<HistoryEntry>("entry", read_history_entry));
    return null_or_error(append_history(entry));
  });
  table.add_sync("remove_history", {kHistoryKey}, [](const Args& a) -> Answer {
    Q_TRY(ids, a.strings("ids"));
    return null_or_error(remove_history(ids));
  });
}

}  // namespace docs
