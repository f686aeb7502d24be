/*
 * Keeps the history as one JSON array, newest entry first, loaded and rewritten whole on each
 * change. The three public operations take the same lock for their full load, change and store, so
 * no change is lost between them. Loading separates failures to read the file from contents that
 * are no valid list, and each operation decides about the latter: listing and removing refuse,
 * appending moves the old file aside and starts again. The entry reader serves both stored entries
 * and those arriving through the bridge, so both meet the same rules.
 */
#include "docs/history.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "bridge/command.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "docs/documents.hpp"
#include "docs/fs_util.hpp"

namespace docs {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Also handed to backup_name, which needs the ".json" ending.
constexpr const char* kFileName = "history.json";

common::Result<std::string> read_string(const json::value& v) {
  if (!v.is_string()) return common::fail(bridge::unexpected_detail(v, "a string"));
  return std::string(v.get_string());
}

// Null becomes an empty optional; any other value that is not a string is an error, not an absent
// field.
common::Result<std::optional<std::string>> read_opt_string(const json::value& v) {
  if (v.is_null()) return std::optional<std::string>();
  Q_TRY(s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

// Boost.JSON parses an integer that fits int64 as int64 and only larger ones as uint64, so both
// kinds must be accepted. A number stored as a double, such as 5.0, is refused.
common::Result<std::uint64_t> read_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return common::fail(fmt::format("invalid value: integer `{}`, expected u64", v.get_int64()));
    return static_cast<std::uint64_t>(v.get_int64());
  }
  return common::fail(bridge::unexpected_detail(v, "u64"));
}

// What loading history.json found.
struct Loaded {
  bool exists = false;
  // Stays empty whenever `unreadable` is set.
  std::vector<HistoryEntry> entries;
  std::optional<std::string> unreadable;  // the parser's message when the file cannot be understood
};

// Loads the stored list. I/O failures (and text that is not UTF-8) are errors of their own; a
// file that is not a list of entries comes back as `unreadable`, for each command to handle.
common::Result<Loaded> load(const fs::path& file) {
  Loaded out;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    // A missing file is an ordinary empty list: `unreadable` stays unset, so the first append
    // creates the file without making a backup.
    if (is_not_found(err)) return out;
    return common::fail(os_text(err));
  }
  out.exists = true;
  Q_TRY(text, read_whole_file(file));
  if (!common::is_valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  // A repeated key makes the whole text unreadable here, rather than letting one of the two values
  // win silently.
  auto value = common::parse_json_text(text, {.reject_duplicate_keys = true});
  if (!value) {
    out.unreadable = value.error();
    return out;
  }
  if (!value->is_array()) {
    out.unreadable = bridge::unexpected_detail(*value, "a sequence");
    return out;
  }
  out.entries.reserve(value->get_array().size());
  for (const auto& item : value->get_array()) {
    auto entry = read_history_entry(item);
    // One bad entry spoils the whole list. The entries already read are dropped, so no caller can
    // take the part before the fault for the full list and write it back.
    if (!entry) {
      out.unreadable = entry.error();
      out.entries.clear();
      return out;
    }
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

// The list is read, changed and written whole: one change at a time, and no read sees a list
// between another call's read and write. The dispatcher already keeps history calls in order;
// the lock also covers callers outside it.
std::mutex g_history_lock;

// Call with g_history_lock held, since `entries` must still reflect the file that it replaces.
common::Status store(const fs::path& file, const std::vector<HistoryEntry>& entries) {
  auto written = write_file_atomic(file, history_text(entries));
  if (!written) return common::fail(fmt::format("写入历史失败: {}", written.error()));
  return {};
}

}  // namespace

common::Result<HistoryEntry> read_history_entry(const json::value& v) {
  if (!v.is_object()) return common::fail(bridge::unexpected_detail(v, "struct HistoryEntry"));
  HistoryEntry e;
  // Presence is tracked apart from the values, because an empty string or a time of 0 is valid and
  // would otherwise look like a missing field.
  bool has_id = false, has_kind = false, has_title = false, has_created = false;
  // Wrong types are reported first, in the order the members come, since the loop returns at once.
  // Missing fields are looked for only afterwards, in the fixed order below.
  for (const auto& kv : v.get_object()) {
    const std::string_view key = kv.key();
    const json::value& val = kv.value();
    if (key == "id") {
      Q_TRY(s, read_string(val));
      e.id = std::move(s);
      has_id = true;
    } else if (key == "kind") {
      Q_TRY(s, read_string(val));
      e.kind = std::move(s);
      has_kind = true;
    } else if (key == "title") {
      Q_TRY(s, read_string(val));
      e.title = std::move(s);
      has_title = true;
    } else if (key == "createdAt") {
      Q_TRY(n, read_u64(val));
      e.created_at = n;
      has_created = true;
    } else if (key == "resultText") {
      Q_TRY(s, read_opt_string(val));
      e.result_text = std::move(s);
    } else if (key == "resultPath") {
      Q_TRY(s, read_opt_string(val));
      e.result_path = std::move(s);
    } else if (key == "source") {
      Q_TRY(s, read_opt_string(val));
      e.source = std::move(s);
    }
  }
  if (!has_id) return common::fail(bridge::missing_field_detail("id"));
  if (!has_kind) return common::fail(bridge::missing_field_detail("kind"));
  if (!has_title) return common::fail(bridge::missing_field_detail("title"));
  if (!has_created) return common::fail(bridge::missing_field_detail("createdAt"));
  return e;
}

json::value history_entry_json(const HistoryEntry& e) {
  json::object o;
  o.reserve(7);
  o.emplace("id", e.id);
  o.emplace("kind", e.kind);
  o.emplace("title", e.title);
  o.emplace("createdAt", e.created_at);
  o.emplace("resultText", e.result_text ? json::value(*e.result_text) : json::value(nullptr));
  o.emplace("resultPath", e.result_path ? json::value(*e.result_path) : json::value(nullptr));
  // Unlike the two results, an absent source leaves no member at all. Reading treats null and
  // absence alike, so both forms load back to the same entry.
  if (e.source) o.emplace("source", *e.source);
  return o;
}

std::string history_text(const std::vector<HistoryEntry>& entries) {
  json::array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.push_back(history_entry_json(e));
  return common::to_document_text_in_order(a);
}

common::Result<std::vector<HistoryEntry>> list_history() {
  std::lock_guard guard(g_history_lock);
  Q_TRY(dir, common::app_data_dir());
  Q_TRY(loaded, load(dir / kFileName));
  // An unreadable list is an error rather than an empty answer, so the caller does not show the
  // history as gone.
  if (loaded.unreadable) return common::fail(fmt::format("读取历史失败: {}", *loaded.unreadable));
  return std::move(loaded.entries);
}

common::Status append_history(const HistoryEntry& entry) {
  std::lock_guard guard(g_history_lock);
  Q_TRY(dir, common::app_data_dir());
  const fs::path file = dir / kFileName;
  Q_TRY(loaded, load(file));
  if (loaded.unreadable) {
    // Starting afresh must not cost the user the old list: it is kept aside first, and without
    // that copy nothing is written.
    const std::string backup = backup_name(kFileName, std::chrono::system_clock::now());
    // The copy must succeed before the list is cleared, as the store below replaces the original.
    // If it fails, the error returned is still the parser's message.
    auto copied = copy_durably(file, dir / backup);
    if (!copied) return common::fail(fmt::format("读取历史失败: {}", *loaded.unreadable));
    (void)common::append_log("warn", fmt::format("history.json 无法解析，已另存为 {}: {}", backup, *loaded.unreadable));
    loaded.entries.clear();
  }
  // Ids are not compared, so appending an id that is already stored leaves both entries in the
  // list.
  loaded.entries.insert(loaded.entries.begin(), entry);
  // New entries go in front, so cutting the tail drops the oldest: 200 stored plus one makes 201,
  // and the last is removed.
  if (loaded.entries.size() > kHistoryLimit) loaded.entries.resize(kHistoryLimit);
  return store(file, loaded.entries);
}

common::Status remove_history(const std::vector<std::string>& ids) {
  std::lock_guard guard(g_history_lock);
  Q_TRY(dir, common::app_data_dir());
  const fs::path file = dir / kFileName;
  struct stat st {};
  // With no file there is nothing to remove, and none is created. Other stat failures go on to
  // load, which reports them.
  if (::stat(file.c_str(), &st) != 0 && is_not_found(errno)) return {};
  std::set<std::string, std::less<>> wanted;
  for (const auto& id : ids) {
    // An entry stored with an empty id therefore cannot be removed by passing "".
    if (!id.empty()) wanted.insert(id);
  }
  // Returns before loading, so a call with no usable ids succeeds even when the stored list is
  // unreadable.
  if (wanted.empty()) return {};
  Q_TRY(loaded, load(file));
  // A list that cannot be read cannot be pruned; rewriting it would lose it.
  if (loaded.unreadable) return common::fail(fmt::format("读取历史失败: {}", *loaded.unreadable));
  // Takes out all entries sharing a wanted id, duplicates included. The list is stored again even
  // if none matched.
  std::erase_if(loaded.entries, [&](const HistoryEntry& e) { return wanted.contains(e.id); });
  return store(file, loaded.entries);
}

}  // namespace docs
