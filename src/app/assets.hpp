#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace app {

using common::fail;
using common::Result;
using common::Status;

// One file of the embedded front end: its URL path ("/index.html", "/assets/index-3f2a.js") and
// its brotli-compressed bytes.
struct EmbeddedFile {
  std::string_view path;
  std::span<const unsigned char> compressed;
};

// The embedded front end: files sorted by path.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<EmbeddedFile> files);

  const EmbeddedFile* find(std::string_view path) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// Inflates brotli data (RFC 7932).
Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The content type of a file by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);

// A finished answer of one of the program's schemes.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for the page or one of its files: "/" is the page; the query and fragment
// are ignored; the page carries the content-security policy; a path outside the table is 404.
SchemeAnswer serve_app_file(const AssetTable& table, std::string_view url_path, const std::string& csp);

}  // namespace app
