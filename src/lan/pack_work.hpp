#pragma once
// The work pack: one shared grid row or canvas graph with its files as a ZIP archive, written by
// the sharing side and unpacked by the receiving side.
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lan {

enum class WorkKind { grid_row, canvas_graph };
// "grid-row" / "canvas-graph", compared byte for byte.
std::optional<WorkKind> parse_work_kind(std::string_view word);
std::string_view work_kind_word(WorkKind kind);

inline constexpr std::uint64_t kWorkMaxBytes = 2147483648ull;  // one file, and all files together
inline constexpr std::size_t kWorkMaxFiles = 80;
inline constexpr std::string_view kWorkTooBig = "这份太大，超过 2 GB";
inline constexpr std::string_view kWorkNotFound = "没有这份工作";
inline constexpr std::string_view kPackInvalid = "压缩包无效";

// One file a pack carries: the "path" text as the document has it, the data-directory folder it
// belongs in, its own name and its number in the pack.
struct WorkFile {
  std::string source;
  std::string dest_dir;
  std::string name;
  std::uint64_t index = 0;
};

struct WorkFiles {
  std::vector<WorkFile> files;                 // in index order
  std::map<std::string, std::string> rewrite;  // "path" text -> "__lan/{index}" or ""
  std::uint64_t total_bytes = 0;
};

// Every non-empty "path" string of objects, depth first, members in ascending byte order of keys.
std::vector<std::string> collect_path_strings(const boost::json::value& value);
// Backslashes become "/", a leading "//?/" goes.
std::string normalize_path_text(std::string_view text);
// Drops what a grid row's last run left behind and inline picture data.
void clear_run_fields(boost::json::value& value);
// The files of a work that lie in the work folders of the data directory; "这份太大，超过 2 GB"
// past 80 files or 2 GiB in one file or in total.
common::Result<WorkFiles> collect_work_files(const std::filesystem::path& data_dir, const boost::json::value& work);
// Replaces each "path" string that is a key of `map` by its value.
void rewrite_payload_paths(boost::json::value& value, const std::map<std::string, std::string>& map);

// What the manifest says besides the file list.
struct WorkOrigin {
  WorkKind kind = WorkKind::grid_row;
  std::string id;
  std::string name;
  std::string group_name;
  std::uint64_t exported_at = 0;
};
// Writes the archive: manifest, payload, then each file in order, every entry Deflate at level 6.
// The files are deflated on all cores first (memory stays a few MiB per core); the archive is
// whole when this returns.
common::Status write_work_pack(const std::filesystem::path& out, const WorkOrigin& origin,
                               const boost::json::value& payload, const std::vector<WorkFile>& files);
// For tests: called after each piece of a file is read, with the file's index and the end of
// what was read, before the next piece is read. An empty function removes it.
void set_piece_read_hook(std::function<void(std::size_t file, std::uint64_t end)> hook);

// Bounds on what an unpacking accepts; tests lower them.
struct ExtractLimits {
  std::uint64_t max_entries = kWorkMaxFiles + 2;
  std::uint64_t max_document_bytes = 64ull << 20;  // manifest.json, payload.json
  std::uint64_t max_entry_bytes = kWorkMaxBytes;
  std::uint64_t max_total_bytes = kWorkMaxBytes + (128ull << 20);
};

// Unpacks a received pack inside `folder` (a fresh "lan-work/<uuid>"), copies its files into the
// data directory and answers {"kind", "row" | "graph", "origin"}. `folder` is removed afterwards,
// whatever the outcome; on failure so are the copies this call made.
common::Result<boost::json::value> extract_work_pack(const std::filesystem::path& folder,
                                                     const std::filesystem::path& archive, std::string_view peer_id,
                                                     std::string_view alias, const ExtractLimits& limits = {});

}  // namespace lan
