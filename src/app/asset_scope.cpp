/*
 * Decides which local files an asset URL may reach and supplies the pieces of an HTTP answer for
 * them. A URL is cut and decoded to a path, the path is resolved against the allowed roots, and a
 * Range header is then read against the file's size. The roots are shared state behind one mutex,
 * so they can change while requests are being resolved.
 */
#include "app/asset_scope.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/data_dir.hpp"

namespace app {
namespace fs = std::filesystem;

void AssetScope::set_root(const std::string& name, fs::path folder) {
  std::lock_guard lock(lock_);
  roots_[name] = std::move(folder);
}

// Moves the old folder to kept_ before the name takes the new one. Switching a root from /a to /b
// and back to /a leaves /a both current and kept, which only makes roots() list it twice.
void AssetScope::keep_root(const std::string& name, fs::path folder) {
  std::lock_guard lock(lock_);
  auto it = roots_.find(name);
  if (it != roots_.end()) {
    if (it->second == folder) return;
    // The search keeps repeated switching between the same folders from growing the list.
    if (std::find(kept_.begin(), kept_.end(), it->second) == kept_.end()) kept_.push_back(it->second);
  }
  roots_[name] = std::move(folder);
}

void AssetScope::remove_root(const std::string& name) {
  std::lock_guard lock(lock_);
  roots_.erase(name);
}

// Returns a copy, so resolve() does its file system work without holding the lock.
std::vector<fs::path> AssetScope::roots() const {
  std::lock_guard lock(lock_);
  std::vector<fs::path> out;
  for (const auto& [_, p] : roots_) out.push_back(p);
  out.insert(out.end(), kept_.begin(), kept_.end());
  return out;
}

namespace {

// Whether `inner` equals `outer` or lies below it, component by component (so "/a/bc" is not
// inside "/a/b").
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Expects canonical paths on both sides, since components are compared as text and ".." or a
  // link would mislead it.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> AssetScope::resolve(std::string_view requested) const {
  // A NUL is refused because the system's file calls would end the path there and name a different
  // file than the one requested.
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos)
    return fail("forbidden");
  std::error_code ec;
  // Links and ".." must be resolved before the comparison with the roots; otherwise a link inside
  // a root could lead out of it.
  fs::path file = fs::canonical(fs::path(requested), ec);
  if (ec) return fail("not found");
  if (!fs::is_regular_file(file, ec)) return fail("not found");
  for (const auto& root : roots()) {
    // The root is resolved as well, because a root reached through a link would never match the
    // file's real path.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;  // a root that does not exist (yet) holds nothing
    if (is_within(file, real_root)) return file;
  }
  return fail("forbidden");
}

AssetScope& asset_scope() {
  static AssetScope scope;
  return scope;
}

Status add_data_dirs_to_scope(AssetScope& scope) {
  Q_TRY(dir, common::app_data_dir());
  scope.set_root("data", dir);
  // The roaming and the local application-data folders of other systems are one folder here.
  scope.set_root("local-data", dir);
  return {};
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: in "%4" at index 0, i + 2 equals the size 2, so the escape is
    // refused.
    if (i + 2 >= text.size()) return fail("malformed escape");
    unsigned value = 0;
    auto [ptr, err] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The end pointer is checked because from_chars accepts a shorter number: "%4G" would
    // otherwise pass as 4.
    if (err != std::errc() || ptr != text.data() + i + 3) return fail("malformed escape");
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

Result<std::string> asset_path_from_url(std::string_view url) {
  constexpr std::string_view kPrefix = "asset://localhost/";
  if (!url.starts_with(kPrefix)) return fail("not an asset URL");
  std::string_view rest = url.substr(kPrefix.size());
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto decoded = percent_decode(rest);
  if (!decoded) return decoded;
  // The page encodes the whole path, leading slash included; a plain "/home/..." form also works.
  if (decoded->starts_with('/')) return decoded;
  return "/" + *decoded;
}

namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "12x" is refused; a value too large for 64 bits fails
  // through err.
  return err == std::errc() && ptr == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=900-5000" gives 900 to 999, and
// "bytes=1000-" is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest whole;
  header = trim(header);
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(spec.substr(0, dash));
  std::string_view b = trim(spec.substr(dash + 1));
  RangeRequest r{RangeRequest::Partial, 0, 0};
  if (a.empty()) {  // the last n bytes
    std::uint64_t n = 0;
    if (!parse_number(b, n)) return whole;
    if (n == 0 || size == 0) return RangeRequest{RangeRequest::Unsatisfiable};
    // A suffix longer than the file means all of it; the test also keeps the unsigned subtraction
    // from wrapping.
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  if (!parse_number(a, r.first)) return whole;
  if (b.empty()) {
    // An empty file would make size - 1 wrap; the placeholder 0 is never returned, since the check
    // of first below rejects size 0.
    r.last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_number(b, r.last) || r.last < r.first) return whole;
    if (size > 0 && r.last >= size) r.last = size - 1;
  }
  if (r.first >= size) return RangeRequest{RangeRequest::Unsatisfiable};
  return r;
}

std::string http_date(std::int64_t unix_seconds) {
  // Fixed English names, because an HTTP date must not follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace app
