/*
 * Turns library.json and the relative paths given by callers into checked locations and JSON
 * entries. Commands begin with library_status or library_root_or_err, which read the document anew
 * each time and resolve the root; relative paths then pass through library_join_relative, and stat
 * results become LibraryEntry values that are sorted and written as JSON. The shared state is the
 * document on disk. load_library_config and write_library_config do not lock, so code that changes
 * the document must hold hold_library_config from its load to its write.
 */
#include "library/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/asset_scope.hpp"
#include "bridge/command.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "library/library.hpp"

namespace library {

namespace json = boost::json;
using common::fail;

namespace {

constexpr std::string_view kConfigName = "library.json";
constexpr std::string_view kReadPrefix = "读取素材库配置失败: ";

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One unit per input byte is always enough: a three-byte character needs one unit and a four-byte
// one needs two. If the conversion fails the result is empty.
std::u16string to_utf16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
  return out;
}

std::string to_utf8(const std::u16string& text) {
  // A UTF-16 unit needs at most three bytes, and a surrogate pair needs four for its two units, so
  // the buffer cannot be too small.
  std::string out(text.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
  return out;
}

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(common::trim_unicode_space(*s)) : std::string();
}

// Resolves every link on the way, so the path must exist. err is written only when nothing is
// returned.
std::optional<fs::path> real_path(const fs::path& p, int& err) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) {
    err = errno;
    return std::nullopt;
  }
  fs::path out(real);
  // realpath allocates the result with malloc when given no buffer, so it is released here with
  // free after the copy.
  std::free(real);
  return out;
}

// A missing key and an explicit null both read as no value; any other type is an error.
Result<std::optional<std::string>> read_opt_string(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return fail(bridge::unexpected_detail(it->value(), "a string"));
  return std::optional<std::string>(std::string(it->value().get_string()));
}

// Checks the document field by field and stops at the first error. Only version is required, and
// keys not named here are ignored.
Result<LibraryConfig> read_config(const json::value& v) {
  if (!v.is_object()) return fail(bridge::unexpected_detail(v, "struct LibraryConfig"));
  const auto& o = v.get_object();
  LibraryConfig c;
  auto version = o.find("version");
  if (version == o.end()) return fail(bridge::missing_field_detail("version"));
  const auto& ver = version->value();
  // The parser may hold a number as signed or unsigned, so both forms are tried. 0 to 4294967295
  // is accepted; -1 or 4294967296 gives the range message, and 1.5 the type message.
  if (ver.is_uint64() && ver.get_uint64() <= UINT32_MAX) c.version = static_cast<std::uint32_t>(ver.get_uint64());
  else if (ver.is_int64() && ver.get_int64() >= 0 && ver.get_int64() <= UINT32_MAX) c.version = static_cast<std::uint32_t>(ver.get_int64());
  else if (ver.is_int64()) return fail(fmt::format("invalid value: integer `{}`, expected u32", ver.get_int64()));
  else if (ver.is_uint64()) return fail(fmt::format("invalid value: integer `{}`, expected u32", ver.get_uint64()));
  else return fail(bridge::unexpected_detail(ver, "u32"));
  Q_TRY(root, read_opt_string(o, "root"));
  c.root = std::move(root);
  Q_TRY(last, read_opt_string(o, "lastRelative"));
  c.last_relative = std::move(last);
  // Favourites may be absent, but unlike the string fields they may not be null.
  if (auto fav = o.find("favorites"); fav != o.end()) {
    if (!fav->value().is_array()) return fail(bridge::unexpected_detail(fav->value(), "a sequence"));
    for (const auto& item : fav->value().get_array()) {
      if (!item.is_string()) return fail(bridge::unexpected_detail(item, "a string"));
      c.favorites.emplace_back(item.get_string());
    }
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text

std::string lossy_utf8(std::string_view bytes) {
  // Valid text is returned byte for byte; only broken text takes the round trip through UTF-16,
  // which puts U+FFFD in place of the bad bytes.
  if (common::is_valid_utf8(bytes)) return std::string(bytes);
  return to_utf8(to_utf16(bytes));
}

std::string lower_text(std::string_view text) {
  // Plain ASCII needs no conversion, which spares the common case two passes through UTF-16.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::u16string src = to_utf16(text);
  // Lower-casing can lengthen text: U+0130 becomes "i" plus a combining dot, two units for one.
  // The spare room lets most such names fit at the first try.
  std::u16string dst(src.size() + 8, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                             static_cast<int32_t>(src.size()), "", &err);
  // On overflow ICU returns the length it needs, so the second call fits. err has to be cleared
  // first, because ICU functions do nothing when they are handed a failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(len), u'\0');
    err = U_ZERO_ERROR;
    len = u_strToLower(dst.data(), len, src.data(), static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return lossy_utf8(text);
  dst.resize(static_cast<size_t>(len));
  return to_utf8(dst);
}

bool name_less(std::string_view a, std::string_view b) {
  std::string la = lower_text(a), lb = lower_text(b);
  // The original bytes break ties, so "A" comes before "a" and only identical names compare as
  // equal.
  if (la != lb) return la < lb;
  return a < b;
}

std::string_view kind_by_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "other";
  // Only the part after the last dot counts: "photo.JPG" is an image, "a.tar.gz" is looked up as
  // "gz" and is "other", and ".md" is text.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kImage[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "avif"};
  static constexpr std::string_view kVideo[] = {"mp4", "mov", "mkv", "avi", "m4v", "webm"};
  static constexpr std::string_view kText[] = {"txt", "md", "csv", "log", "tsv", "json"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
  if (in(kImage)) return "image";
  if (in(kVideo)) return "video";
  if (in(kText)) return "text";
  return "other";
}

// Changes the spelling only and never looks at the disk: " /a\b/ " becomes "a/b". Inner ".." steps
// stay, so the result is good for comparing favourites but does not replace library_join_relative.
std::string normalize_relative(std::string_view relative) {
  std::string_view t = common::trim_unicode_space(relative);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string out(t);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Returns the trimmed name, which callers must use in place of their raw text. With both
// separators refused, the result is a single path step.
Result<std::string> check_name(std::string_view raw) {
  std::string_view name = common::trim_unicode_space(raw);
  if (name.empty() || name == "." || name == "..") return fail("名字不能为空");
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The control characters U+0080 to U+009F are the byte pairs C2 80 to C2 9F in UTF-8; C2 A0
    // and above are ordinary characters and pass.
    const bool c1_control = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1_control || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return fail("名字里不能有 \\ / : * ? \" < > |");
  }
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string display_of(const fs::path& path) { return lossy_utf8(path.native()); }

// A comparison of text, so both paths should already be resolved. The root counts as inside
// itself.
bool is_inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (!p.starts_with(r)) return false;
  if (p.size() == r.size()) return true;
  // The next character must begin a new step: with root /m/lib, "/m/lib/a" is inside but
  // "/m/lib2/a" is not. A root of "/" already ends in the slash.
  return r.ends_with('/') || p[r.size()] == '/';
}

// With root /m/lib, "/m/lib/a/b" gives "a/b" and the root itself gives an empty string. A path
// outside the root keeps all its steps and loses only the leading slashes.
std::string relative_of(const fs::path& root, const fs::path& path) {
  const std::string& p = path.native();
  if (!is_inside(path, root)) {
    std::string_view rest(p);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return lossy_utf8(rest);
  }
  std::string_view rest = std::string_view(p).substr(root.native().size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return lossy_utf8(rest);
}

// Follows links, so a dangling link reads as absent, and so does a path that may not be examined.
std::optional<struct stat> stat_follow(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Status name_free(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return fail(kSameName);
  // Only ENOENT proves that the name is free; any other error is passed on rather than taken for a
  // free name.
  if (errno == ENOENT) return {};
  return fail(common::os_error_text(errno));
}

bool is_folder(const fs::path& p) {
  auto st = stat_follow(p);
  return st && S_ISDIR(st->st_mode);
}

// Maps a caller's path to a location below root, which must itself be resolved since the checks
// compare text. What exists comes back with its links resolved. What does not exist can come back
// as well, so callers must test for presence themselves.
Result<fs::path> library_join_relative(const fs::path& root, std::string_view relative) {
  std::string_view t = common::trim_unicode_space(relative);
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // System calls stop reading a path at a NUL byte, so the path used would differ from the one
  // checked.
  if (t.find('\0') != std::string_view::npos) return fail(kEscape);
  // Two leading separators or a drive such as "C:\" mark an absolute path from elsewhere and are
  // refused. A single leading slash is accepted: "/a" means "a" below the root.
  if (t.size() >= 2 && sep(t[0]) && sep(t[1])) return fail(kEscape);
  if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' && sep(t[2])) return fail(kEscape);
  fs::path joined = root;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = start;
    while (end < t.size() && !sep(t[end])) ++end;
    std::string_view piece = t.substr(start, end - start);
    start = end + 1;
    // Doubled or trailing separators produce empty pieces. Empty text is one empty piece, which
    // leaves joined at the root.
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find(':') != std::string_view::npos) return fail(kEscape);
    // Appending an absolute path would replace what is there, but a piece contains no separator
    // and so can only extend it.
    joined /= std::string(piece);
  }
  if (!is_inside(joined, root)) return fail(kEscape);
  int err = 0;
  if (stat_follow(joined)) {
    auto real = real_path(joined, err);
    if (!real) return fail(common::os_error_text(err));
    // The text check above cannot see links; this one refuses a link inside the library that leads
    // out of it.
    if (!is_inside(*real, root)) return fail(kEscape);
    return *real;
  }
  if (joined == root || !joined.has_parent_path()) return joined;
  fs::path parent = joined.parent_path();
  if (!stat_follow(parent)) return joined;
  auto real_parent = real_path(parent, err);
  if (!real_parent) return fail(common::os_error_text(err));
  if (!is_inside(*real_parent, root)) return fail(kEscape);
  // For a name that does not exist yet, the parent is resolved and checked and the last step is
  // appended as given.
  return *real_parent / joined.filename();
}

// ---------------------------------------------------------------------------------------------
// library.json

std::string library_config_text(const LibraryConfig& c) {
  json::object o;
  o["version"] = c.version;
  if (c.root) o["root"] = *c.root;
  if (c.last_relative) o["lastRelative"] = *c.last_relative;
  if (!c.favorites.empty()) {
    json::array fav;
    for (const auto& f : c.favorites) fav.emplace_back(f);
    o["favorites"] = std::move(fav);
  }
  return common::to_document_text_in_order(o);
}

// The lock lasts as long as the returned object, so callers must keep it in a variable. Being
// recursive, it can be taken again by a function called while the same thread holds it.
std::unique_lock<std::recursive_mutex> hold_library_config() {
  static std::recursive_mutex lock;
  return std::unique_lock(lock);
}

Result<LibraryConfig> load_library_config() {
  Q_TRY(dir, common::app_data_dir());
  const fs::path file = dir / kConfigName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a document that is not there reads as the default; anything else would let the next
    // write replace a file nobody could read.
    if (errno == ENOENT) return LibraryConfig{};
    return fail(common::os_error_text(errno));
  }
  Q_TRY(text, common::read_file_with_os_error(file));
  // A repeated key is an error, because keeping either value would silently drop the other at the
  // next write.
  auto value = common::parse_json_text(text, {.reject_duplicate_keys = true});
  if (!value) return fail(std::string(kReadPrefix) + value.error());
  auto config = read_config(*value);
  if (!config) return fail(std::string(kReadPrefix) + config.error());
  return config;
}

Status write_library_config(const LibraryConfig& config) {
  Q_TRY(dir, common::app_data_dir());
  auto written = docs::write_file_atomic(dir / kConfigName, library_config_text(config));
  if (!written) return fail("写入素材库配置失败: " + written.error());
  return {};
}

// A document with favourites is version 2. Emptying the list does not bring the number back down;
// only 0 is raised to 1.
void apply_favorites_version(LibraryConfig& config) {
  if (!config.favorites.empty()) config.version = 2;
  else if (config.version == 0) config.version = 1;
}

// ---------------------------------------------------------------------------------------------
// State

void allow_library_in_scope(const fs::path& root) {
  app::asset_scope().keep_root("library", root);
  const std::string display = display_of(root);
  // The two spellings differ only when the root holds bytes that are not UTF-8. Entries report the
  // display spelling, so that one is registered too.
  if (display != root.native()) app::asset_scope().keep_root("library", fs::path(display));
}

// Has three good outcomes: no root chosen, a root that is not there, and a usable root. A missing
// root is not an error here, so the caller can still show where it was.
Result<LibraryState> library_status() {
  Q_TRY(config, load_library_config());
  LibraryState s;
  const std::string root_text = trimmed(config.root);
  if (root_text.empty()) return s;
  s.configured = true;
  auto st = stat_follow(root_text);
  if (!st || !S_ISDIR(st->st_mode)) {
    // The configured text is kept as written, because a folder that is not there cannot be
    // resolved.
    s.root = root_text;
    s.root_display = root_text;
    s.missing = true;
    s.custom = true;
    return s;
  }
  int err = 0;
  auto canonical = real_path(root_text, err);
  if (!canonical) return fail(common::os_error_text(err));
  s.root = *canonical;
  s.root_display = display_of(s.root);
  allow_library_in_scope(s.root);

  const std::string last = trimmed(config.last_relative);
  if (!last.empty()) {
    auto joined = library_join_relative(s.root, last);
    // A remembered folder that is gone or leads outside is left out of the status, while the
    // document keeps it.
    if (joined && is_folder(*joined) && is_inside(*joined, s.root)) s.last_relative = relative_of(s.root, *joined);
  }

  s.custom = true;
  if (auto dir = common::app_data_dir()) {
    fs::path def = *dir / "library";
    int e = 0;
    auto real = real_path(def, e);
    // The default folder need not exist, so its unresolved path serves when real_path fails.
    // Without a data directory the root counts as custom.
    s.custom = display_of(real ? *real : def) != s.root_display;
  }
  return s;
}

// For commands that need a usable root: turns the unconfigured and missing outcomes of
// library_status into errors.
Result<LibraryState> library_root_or_err() {
  Q_TRY(s, library_status());
  if (!s.configured) return fail("请先选择素材库位置");
  if (s.missing) return fail("素材库位置不存在，请更换位置");
  return s;
}

// ---------------------------------------------------------------------------------------------
// Entries

LibraryEntry make_entry(const fs::path& root, const fs::path& path, const struct stat& st) {
  LibraryEntry e;
  e.name = lossy_utf8(path.filename().native());
  const bool dir = S_ISDIR(st.st_mode);
  e.kind = dir ? std::string_view("folder") : kind_by_extension(e.name);
  e.relative = relative_of(root, path);
  e.path = display_of(path);
  e.bytes = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Milliseconds since 1970: 1 s and 500000000 ns give 1000 + 500 = 1500. Earlier times are
  // reported as 0.
  e.modified_at = st.st_mtim.tv_sec < 0 ? 0
                                        : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Lower-cased once here, so sorting and search need not do it again for each comparison.
  e.sort_key = lower_text(e.name);
  return e;
}

Result<LibraryEntry> library_entry_meta(const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(common::os_error_text(errno));
  return make_entry(root, path, st);
}

json::object entry_json(const LibraryEntry& e) {
  json::object o;
  o["name"] = e.name;
  o["relative"] = e.relative;
  o["path"] = e.path;
  o["kind"] = e.kind;
  o["bytes"] = e.bytes;
  o["modifiedAt"] = e.modified_at;
  return o;
}

// The same order as name_less, using the stored key. Being stable, it keeps entries with equal
// names, such as hits from different folders, in the order they were found.
void sort_entries(std::vector<LibraryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.name < b.name;
  });
}

json::object lists_json(const std::vector<LibraryEntry>& folders, const std::vector<LibraryEntry>& files) {
  json::array f, g;
  f.reserve(folders.size());
  g.reserve(files.size());
  for (const auto& e : folders) f.emplace_back(entry_json(e));
  for (const auto& e : files) g.emplace_back(entry_json(e));
  json::object o;
  o["folders"] = std::move(f);
  o["files"] = std::move(g);
  return o;
}

// Sorts the caller's vectors in place before copying them into the answer.
json::object sorted_answer(std::vector<LibraryEntry>& folders, std::vector<LibraryEntry>& files, bool truncated) {
  sort_entries(folders);
  sort_entries(files);
  json::object o = lists_json(folders, files);
  o["truncated"] = truncated;
  return o;
}

}  // namespace library
