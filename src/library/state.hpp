#pragma once
// What the library's commands share: the configuration document, the resolved root, the safe join
// of relative paths under it, and the entry record.
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace library {

namespace fs = std::filesystem;
using common::Result;
using common::Status;

inline constexpr const char* kEscape = "路径不能逃出素材库";

// library.json
struct LibraryConfig {
  std::uint32_t version = 1;
  std::optional<std::string> root;
  std::optional<std::string> last_relative;
  std::vector<std::string> favorites;
};

Result<LibraryConfig> load_library_config();
// Held across a read, change and write of library.json, so that no two changes interleave and
// one loses the other's. Re-entrant: a change may call helpers that take it again.
std::unique_lock<std::recursive_mutex> hold_library_config();
Status write_library_config(const LibraryConfig& config);
// The text written for a configuration (exact bytes of the document).
std::string library_config_text(const LibraryConfig& config);
// After a change of the favourites: 2 while any remain, else the value read with 0 raised to 1.
void apply_favorites_version(LibraryConfig& config);

struct LibraryState {
  fs::path root;  // canonical
  std::string root_display;
  std::string last_relative;
  bool missing = false;
  bool custom = false;
  bool configured = false;
};

Result<LibraryState> library_status();
// The state of a configured root that exists, or the refusal every library command answers.
Result<LibraryState> library_root_or_err();
// Lets the page load files below a (canonical) root through the asset scheme, for good.
void allow_library_in_scope(const fs::path& root);

// The caller's relative path joined under the canonical root: canonical when it exists; refuses
// absolute paths, "..", ":" and NUL, and anything that resolves outside the root.
Result<fs::path> library_join_relative(const fs::path& root, std::string_view relative);
// "a/b" for root/a/b; "" for the root itself. Names that are not UTF-8 carry U+FFFD.
std::string relative_of(const fs::path& root, const fs::path& path);
// The path as text, with U+FFFD in place of bytes that are not UTF-8.
std::string display_of(const fs::path& path);
// Whether `path` is `root` or lies below it (both canonical).
bool is_inside(const fs::path& path, const fs::path& root);
// Trimmed of white space, of "/" at both ends, "\" turned into "/".
std::string normalize_relative(std::string_view relative);
// The bookkeeping name rule of new names: the trimmed name or the refusal.
Result<std::string> check_name(std::string_view name);
// U+FFFD in place of invalid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// One entry's record.
struct LibraryEntry {
  std::string name;
  std::string relative;
  std::string path;
  std::string_view kind;
  std::uint64_t bytes = 0;
  std::int64_t modified_at = 0;
  std::string sort_key;  // lower-cased name
};
boost::json::object entry_json(const LibraryEntry& e);
// From a canonical path inside the root, with its metadata already read (links followed).
LibraryEntry make_entry(const fs::path& root, const fs::path& path, const struct stat& st);
Result<LibraryEntry> library_entry_meta(const fs::path& root, const fs::path& path);
void sort_entries(std::vector<LibraryEntry>& entries);
boost::json::object lists_json(const std::vector<LibraryEntry>& folders, const std::vector<LibraryEntry>& files);
// Both lists sorted, as {folders, files, truncated}.
boost::json::object sorted_answer(std::vector<LibraryEntry>& folders, std::vector<LibraryEntry>& files, bool truncated);

// stat() that follows links; nullopt when it fails.
std::optional<struct stat> stat_follow(const fs::path& p);
inline constexpr const char* kSameName = "这里已经有同名文件";

// Ok when nothing, not even a dangling link, lies at `p`; "这里已经有同名文件" when something does;
// the system's own text when the name cannot be looked up (too long, a folder on the way that is
// not readable), so such a failure is not mistaken for a taken name.
Status name_free(const fs::path& p);
bool is_folder(const fs::path& p);

// Favourites that still exist, in their on-disk form, sorted; rewrites library.json when they
// differ from what it holds.
Result<std::vector<std::string>> list_favorites(const fs::path& root);

// Entries of one folder of the library, in file-system order: for each one that resolves inside
// the root, `visit(canonical path, metadata)`; `visit` answers false to stop. Entries whose path
// cannot be resolved (a dangling link) or that lead outside are skipped.
template <class F>
Status for_each_entry(const fs::path& root, const fs::path& folder, F&& visit);

}  // namespace library

#include "library/walk_impl.hpp"
