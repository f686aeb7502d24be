#pragma once
// How transferred files are named and typed, on both sides.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace lan {

// Splits at the last "." unless it is the first character; the extension keeps its dot.
std::pair<std::string, std::string> split_ext(std::string_view name);

// A file name that is safe in any folder: the last path part, reserved and control characters
// made "_", blanks and dots trimmed, ".." broken up, "file" when nothing is left. A name over 180
// bytes keeps its extension and as much of its stem as fits in 180 bytes (cut at a character
// boundary), so that " (n)" and ".part" still fit in a file system's 255 bytes.
std::string safe_file_name(std::string_view text);

// A free path in `folder` for `proposed` (made safe): the name itself, else "stem (2).ext" up to
// 9999, else the current Unix milliseconds in the parentheses. Candidates are probed one by one
// (not by listing the folder); `taken` may mark further names as used. Creates nothing.
std::filesystem::path unique_file_name(const std::filesystem::path& folder, std::string_view proposed,
                                       const std::function<bool(const std::filesystem::path&)>& taken = nullptr);

// Moves `from` to `to` (one file system) unless `to` already names something: answers 0, EEXIST
// when the name is taken, or the error number of the failed move. Where the file system refuses
// an atomic no-replace rename (NFS, eCryptfs, FUSE without rename2) it links and unlinks instead,
// and where it has no hard links either it claims the name by an exclusive create and renames
// onto that claim; no way ever replaces another file.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The way move_without_replacing starts, so tests can take each fallback on any file system.
enum class NoReplaceMove { Rename, Link, ExclusiveCreate };
void start_moves_with(NoReplaceMove first);

// The MIME type of a file name by its extension; "application/octet-stream" by default.
std::string guess_mime(std::string_view name);

// The name of a refused send's record: the first file's name, or "文件".
std::string first_file_name(const std::optional<std::string>& name);

// The folder lan-inbox in the data folder, created when missing ("无法创建收件目录: {}").
common::Result<std::filesystem::path> lan_inbox_dir();

// The private folder "lan-partial" beside lan-inbox, created when missing: the ".part" files of
// uploads in progress live here, so that no offered or existing name in the inbox is ever
// emptied or replaced by one. A partial file is named after its reserved final name.
common::Result<std::filesystem::path> lan_partial_dir();
// Removes every partial file: called when the service starts, when no session can own one.
void clear_lan_partials();

}  // namespace lan
