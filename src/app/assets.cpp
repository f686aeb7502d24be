/*
 * Serves the front end's files from a table of Brotli-compressed data in memory. A request path
 * loses its query and fragment, is looked up by exact match, and the file found is decompressed
 * anew for each answer. Lookup failures and decompression failures become plain-text answers with
 * status 404 and 500, so the caller receives a complete answer either way.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace app {

AssetTable::AssetTable(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  // find() does a binary search, so the files must stay in this order, compared by the same path
  // operator.
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different file,
  // so equality is tested too.
  if (it == files_.end() || it->path != path) return nullptr;
  // The pointer refers into files_, so it must not be used after the table is gone.
  return &*it;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = compressed.data();
  size_t avail_in = compressed.size();
  std::array<uint8_t, 64 * 1024> buffer;
  BrotliDecoderResult r;
  // All input is offered at once and the decoder advances next_in and avail_in itself; each round
  // only empties the full buffer. A decoder that asks for more input therefore ends the loop, and
  // the check below reports the data as truncated.
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what remains unused, so the difference is the number of bytes produced in this
    // round, possibly none.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is examined, so the success and failure returns both leave no
  // decoder behind.
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: corrupt or truncated data");
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"pdf", "application/pdf"},
  };
  auto slash = path.rfind('/');
  // Only the last component is searched for a dot, so "/v1.2/readme" has no extension and gets the
  // generic type.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lower-casing lets "Logo.PNG" match "png". The unsigned parameter matters because tolower is
  // undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

SchemeAnswer serve_app_file(const AssetTable& table, std::string_view url_path, const std::string& csp) {
  auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  // The default page is substituted before the lookup, so "/" also gets the HTML content type and
  // the policy header below.
  std::string path(url_path.empty() || url_path == "/" ? "/index.html" : url_path);
  if (path.front() != '/') path.insert(path.begin(), '/');

  SchemeAnswer answer;
  const EmbeddedFile* file = table.find(path);
  if (!file) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "Not found: " + path;
    return answer;
  }
  auto body = brotli_decompress(file->compressed);
  if (!body) {
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = body.error();
    return answer;
  }
  answer.content_type = content_type_for(path);
  answer.body = std::move(*body);
  // Only the index page carries the policy; a file at any other path, even another HTML one, is
  // answered without it.
  if (path == "/index.html") answer.headers.emplace_back("Content-Security-Policy", csp);
  return answer;
}

}  // namespace app
