#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"

// Takes over the data directory of the earlier edition (bundle identifier "com.local.quillomer")
// once, at start: the earlier directory becomes the current one (moved, or copied when it cannot be
// moved), the absolute paths that point into it inside every JSON document are rewritten, and
// "migration.json" records that it happened.
namespace migrate {

inline constexpr const char* kEarlierIdentifier = "com.local.quillomer";
inline constexpr const char* kMarkerName = "migration.json";

struct MarkerFields {
  std::string from;
  std::int64_t at = 0;
  std::string mode;  // "rename" or "copy"
  std::uint64_t rewritten_files = 0;
  std::uint64_t rewritten_paths = 0;
};

// What one run decided; the log holds the details.
enum class Outcome {
  Skipped,       // nothing to do (no earlier directory, marker present, ...): no log line
  BothHaveData,  // both directories hold data: one "warn" line, nothing touched
  Migrated,      // moved or copied, marker written, one "info" line
  Failed,        // one "error" line
};

// Seams for tests: the move of the earlier directory onto the current one. The default is a plain
// rename(2), which fails across file systems; the migration then copies.
struct Options {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename_earlier;
};

// The seven documents whose presence means "this directory holds the user's data".
bool dir_has_data(const std::filesystem::path& dir);

// True when the directory holds anything worth keeping: one of the seven documents, or any file
// outside its "logs" folder (chats, outputs and the like made since an earlier failed migration).
// Empty folders do not count. A directory that cannot be listed counts as holding data.
bool holds_user_content(const std::filesystem::path& dir);

// Copies `from` into `to` (created with its parents). Folders are copied recursively, symbolic
// links as links, everything else as files. Stops at the first error (its system text).
common::Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Every regular file named "*.json" under `dir`, not following symbolic links, in listing order.
std::vector<std::filesystem::path> collect_json_files(const std::filesystem::path& dir);

// The text as it stands inside a JSON string (backslashes doubled, quotes and control characters
// escaped), without the surrounding quotes.
std::string json_escaped_path(std::string_view text);

struct Rewrite {
  std::string text;
  std::uint64_t replacements = 0;
};

// Replaces the escaped earlier directory by the escaped current one wherever it stands for the
// directory itself: followed by a path separator or by the closing quote of the string. A longer
// name that only starts the same way (".../com.local.quillomer2") is left alone.
Rewrite rewrite_paths(std::string_view text, std::string_view escaped_from, std::string_view escaped_to);

std::int64_t now_unix_ms();

// The marker, pretty-printed with the keys in their fixed order.
std::string marker_text(const MarkerFields& fields);
common::Status write_migration_marker(const std::filesystem::path& dir, const MarkerFields& fields);

// The migration for the program's own data directory (resolved without creating it).
Outcome migrate_data_dir();
// The same for a given current directory; the earlier one is its sibling `com.local.quillomer`.
Outcome migrate_data_dir(const std::filesystem::path& current, const Options& options = {});

}  // namespace migrate
