#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace docs {

// One finished result in the history.
struct HistoryEntry {
  std::string id;
  std::string kind;
  std::string title;
  std::uint64_t created_at = 0;  // Unix milliseconds
  std::optional<std::string> result_text;
  std::optional<std::string> result_path;
  std::optional<std::string> source;
};

inline constexpr size_t kHistoryLimit = 200;

// Reads one entry strictly: missing required fields and wrong types are refused with an English
// detail ("missing field `id`", "invalid type: integer `5`, expected a string"); unknown members
// are ignored; null is the same as a missing optional field.
common::Result<HistoryEntry> read_history_entry(const boost::json::value& v);

// The entry as stored: members in the order id, kind, title, createdAt, resultText, resultPath,
// source; the two results always (null when absent), source only when present.
boost::json::value history_entry_json(const HistoryEntry& e);

// The text of history.json for a list (the document layout, members in entry order).
std::string history_text(const std::vector<HistoryEntry>& entries);

// The stored list, newest first ([] when there is no history.json).
common::Result<std::vector<HistoryEntry>> list_history();
// Puts `entry` in front and keeps the newest 200.
common::Status append_history(const HistoryEntry& entry);
// Removes every entry whose id is one of `ids` (empty ids are ignored).
common::Status remove_history(const std::vector<std::string>& ids);

}  // namespace docs
