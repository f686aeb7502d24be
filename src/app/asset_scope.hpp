#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace app {

using common::fail;
using common::Result;
using common::Status;

// The folders whose files the page may load through the asset scheme. Roots are named so that an
// owner can move its own root at run time ("library"); every check resolves symlinks and "..",
// so a link inside a root that points outside it is refused.
class AssetScope {
 public:
  void set_root(const std::string& name, std::filesystem::path folder);
  // Like set_root, but the folders the name held before stay allowed until the process ends (the
  // library: a page may still show files of a root the user has just replaced).
  void keep_root(const std::string& name, std::filesystem::path folder);
  void remove_root(const std::string& name);
  std::vector<std::filesystem::path> roots() const;

  // The canonical path of the regular file that `requested` names, when it lies inside a root.
  // Errors: "not found" (no such file, or not a regular file) and "forbidden" (outside the scope,
  // not absolute).
  Result<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::filesystem::path> roots_;
  std::vector<std::filesystem::path> kept_;
};

// The process-wide scope the asset scheme serves; the data directory is put in it at start.
AssetScope& asset_scope();

// Puts the data directory (and the local data directory, which on Linux is the same folder) in
// the process-wide scope.
Status add_data_dirs_to_scope(AssetScope& scope);

// "asset://localhost/%2Fhome%2Fa.png?v=2" -> "/home/a.png": the percent-decoded path of an asset
// URL, query and fragment dropped. Errors for another scheme or host, or a malformed escape.
Result<std::string> asset_path_from_url(std::string_view url);

// Decodes %XX escapes; an error for a truncated or non-hex escape.
Result<std::string> percent_decode(std::string_view text);

// A single byte range asked for by a Range header.
struct RangeRequest {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
};

// Reads a Range header against a file's size. Absent, malformed or multi-range headers ask for the
// whole file; a single range is clamped to the file; one that starts past the end (or any range
// of an empty file) cannot be satisfied.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds, for Last-Modified.
std::string http_date(std::int64_t unix_seconds);

}  // namespace app
