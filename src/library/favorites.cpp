// Favourites: relative paths kept in library.json.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "library/bodies.hpp"
#include "library/library.hpp"
#include "library/state.hpp"

namespace library {

namespace json = boost::json;
using common::fail;

namespace {

// The limit is tested only when favorite_command adds a new entry; reading and rewriting the list
// never cut it down.
constexpr size_t kFavoriteLimit = 200;

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

json::value string_array(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// Compares whole path steps by testing either equality or the prefix with its slash. With old
// "a/b" and replacement "c", "a/b/x.txt" becomes "c/x.txt" while "a/bc" stays as it is.
std::vector<std::string> rewrite_favorites(const std::vector<std::string>& list, std::string_view old,
                                           const std::optional<std::string>& replacement) {
  const std::string o = normalize_relative(old);
  // An empty path means the library root, which is never renamed or deleted, so the list goes back
  // untouched.
  if (o.empty()) return list;
  const std::string prefix = o + "/";
  const std::optional<std::string> n = replacement ? std::optional<std::string>(normalize_relative(*replacement)) : std::nullopt;
  std::vector<std::string> out;
  for (const auto& stored : list) {
    std::string f = normalize_relative(stored);
    if (f == o) {
      if (n) out.push_back(*n);
    } else if (f.starts_with(prefix)) {
      if (n) out.push_back(*n + "/" + f.substr(prefix.size()));
    } else if (!f.empty()) {
      out.push_back(std::move(f));
    }
  }
  // Replaced paths can land out of order or on an entry that is already there, so order and
  // uniqueness are restored at the end.
  sort_unique(out);
  return out;
}

// Keeps the entries that still exist and saves the list only when that changed something, so a
// plain read can write library.json. The lock spans both loads and the write.
Result<std::vector<std::string>> list_favorites(const fs::path& root) {
  auto held = hold_library_config();
  Q_TRY(config, load_library_config());
  if (config.favorites.empty()) return std::vector<std::string>();
  std::vector<std::string> kept;
  for (const auto& stored : config.favorites) {
    const std::string n = normalize_relative(stored);
    if (n.empty()) continue;
    auto joined = library_join_relative(root, n);
    if (!joined || !stat_follow(*joined)) continue;
    // The path is respelled from the resolved location, so two favourites that reach one file
    // through different links become the same text and merge below.
    kept.push_back(relative_of(root, *joined));
  }
  sort_unique(kept);
  if (kept != config.favorites) {
    Q_TRY(again, load_library_config());
    again.favorites = kept;
    apply_favorites_version(again);
    Q_CHECK(write_library_config(again));
  }
  return kept;
}

Answer favorite_command(const std::string& relative, bool on) {
  Q_TRY(state, library_root_or_err());
  const std::string n = normalize_relative(relative);
  if (n.empty()) return fail("不能收藏素材库根目录");
  Q_TRY(joined, library_join_relative(state.root, n));
  if (!stat_follow(joined)) return fail("文件不存在");
  // Adding and removing both compare this resolved spelling, so the entry is found whichever way
  // the caller wrote the path.
  const std::string r = relative_of(state.root, joined);
  auto held = hold_library_config();
  Q_TRY(config, load_library_config());
  auto& fav = config.favorites;
  if (on) {
    // A path already in the list skips the limit too: with 200 entries, adding one of them again
    // still succeeds.
    if (std::find(fav.begin(), fav.end(), r) == fav.end()) {
      if (fav.size() >= kFavoriteLimit) return fail("收藏最多 200 个");
      fav.push_back(r);
    }
  } else {
    fav.erase(std::remove(fav.begin(), fav.end(), r), fav.end());
  }
  apply_favorites_version(config);
  Q_CHECK(write_library_config(config));
  return string_array(fav);
}

Answer favorites_command() {
  Q_TRY(state, library_root_or_err());
  Q_TRY(list, list_favorites(state.root));
  std::vector<LibraryEntry> folders, files;
  for (const auto& r : list) {
    auto joined = library_join_relative(state.root, r);
    // A file can vanish after list_favorites checked it; it is left out here instead of failing
    // the whole answer.
    if (!joined) continue;
    auto entry = library_entry_meta(state.root, *joined);
    if (!entry) continue;
    (entry->kind == "folder" ? folders : files).push_back(std::move(*entry));
  }
  return sorted_answer(folders, files, false);
}

}  // namespace library
