// The root commands, listing and search.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>

#include "common/data_dir.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "library/bodies.hpp"
#include "library/library.hpp"
#include "library/state.hpp"

namespace library {

namespace json = boost::json;
using common::fail;

namespace {

// Counts folders and files together, not each on its own.
constexpr size_t kHitLimit = 500;

json::value root_status_json(const LibraryState& s, const std::vector<std::string>& favorites) {
  json::object o;
  o["root"] = s.root_display;
  o["lastRelative"] = s.last_relative;
  o["missing"] = s.missing;
  o["custom"] = s.custom;
  o["configured"] = s.configured;
  json::array fav;
  for (const auto& f : favorites) fav.emplace_back(f);
  o["favorites"] = std::move(fav);
  return o;
}

// Sets a canonical folder as the root: a new document (favourites and the remembered folder go).
Answer take_root(const fs::path& canonical) {
  allow_library_in_scope(canonical);
  LibraryConfig config;
  config.version = 1;
  config.root = display_of(canonical);
  Q_CHECK(write_library_config(config));
  // Answers by reading back the document just written, so the caller gets the same status that a
  // later root query would give.
  return root_command();
}

// Splits the direct entries of one folder: files are returned, folders are appended to the
// caller's vector. Neither list is sorted yet.
Result<std::vector<LibraryEntry>> collect(const fs::path& root, const fs::path& folder, std::vector<LibraryEntry>& folders) {
  std::vector<LibraryEntry> files;
  // A local struct cannot capture variables, so the root and both lists are handed in as reference
  // members and must outlive the walk.
  struct Visit {
    const fs::path& root;
    std::vector<LibraryEntry>& folders;
    std::vector<LibraryEntry>& files;
    bool more() const { return true; }
    bool operator()(const fs::path& p, const struct stat& st) {
      LibraryEntry e = make_entry(root, p, st);
      (e.kind == "folder" ? folders : files).push_back(std::move(e));
      return true;
    }
  } visit{root, folders, files};
  Q_CHECK(for_each_entry(root, folder, visit));
  return files;
}

Answer list_dir(const fs::path& root, std::string_view relative) {
  Q_TRY(folder, library_join_relative(root, relative));
  if (!is_folder(folder)) return fail("文件夹不存在");
  std::vector<LibraryEntry> folders;
  Q_TRY(files, collect(root, folder, folders));
  sort_entries(folders);
  sort_entries(files);
  return lists_json(folders, files);
}

}  // namespace

Answer root_command() {
  Q_TRY(state, library_status());
  std::vector<std::string> favorites;
  // list_favorites drops entries it cannot find and saves the result. Asking it while the root is
  // missing, for example on a drive that is not mounted, would wipe the stored favourites.
  if (state.configured && !state.missing) {
    // A failure here leaves the favourites empty in the answer but still reports the root.
    if (auto listed = list_favorites(state.root)) favorites = std::move(*listed);
  }
  return root_status_json(state, favorites);
}

Answer set_root_command(const std::string& path) {
  const std::string text(common::trim_unicode_space(path));
  auto st = stat_follow(text);
  if (text.empty() || !st || !S_ISDIR(st->st_mode)) return fail("请选择一个已有的文件夹");
  std::error_code ec;
  fs::path canonical = fs::canonical(text, ec);
  if (ec) return fail(common::os_error_text(ec));
  // The root of the file system is refused after links are resolved, so a link that leads to "/"
  // is caught as well.
  if (!canonical.has_filename() || canonical == canonical.root_path()) return fail("请选一个普通文件夹，不要选整盘");
  return take_root(canonical);
}

// Stores the default folder as an ordinary configured root; library_status later tells it from a
// chosen one by comparing paths. The folder is created first because canonical needs it to exist.
Answer reset_root_command() {
  Q_TRY(dir, common::app_data_dir());
  std::error_code ec;
  fs::create_directories(dir / "library", ec);
  if (ec) return fail(common::os_error_text(ec));
  fs::path canonical = fs::canonical(dir / "library", ec);
  if (ec) return fail(common::os_error_text(ec));
  return take_root(canonical);
}

Answer list_command(const std::string& relative) {
  Q_TRY(state, library_root_or_err());
  return list_dir(state.root, relative);
}

// Lists a folder and also remembers it in library.json, which list_command does not do.
Answer open_command(const std::string& relative) {
  Q_TRY(state, library_root_or_err());
  Q_TRY(folder, library_join_relative(state.root, relative));
  if (!is_folder(folder)) return fail("文件夹不存在");
  const std::string r = relative_of(state.root, folder);
  auto held = hold_library_config();
  Q_TRY(config, load_library_config());
  // The library root itself is remembered as no folder at all, so the key is left out of the
  // document.
  if (r.empty()) config.last_relative.reset();
  else config.last_relative = r;
  if (!config.favorites.empty()) config.version = 2;
  Q_CHECK(write_library_config(config));
  return list_dir(state.root, r);
}

Answer search_command(const std::string& relative, const std::string& query) {
  Q_TRY(state, library_root_or_err());
  // The query is lower-cased by the same function that fills sort_key, so the plain substring test
  // below ignores case.
  const std::string q = lower_text(common::trim_unicode_space(query));
  // An empty string is found in every name, so without this an empty query would match the whole
  // library.
  if (q.empty()) {
    json::object o = lists_json({}, {});
    o["truncated"] = false;
    return o;
  }
  Q_TRY(start, library_join_relative(state.root, relative));
  auto start_st = stat_follow(start);
  if (!start_st || !S_ISDIR(start_st->st_mode)) return fail("文件夹不存在");

  // Each folder to read remembers the folders that led to it, so a link back up the tree is not
  // walked again (the walk would never end); two links to one folder elsewhere are both walked.
  struct Chain {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const Chain> up;
  };
  struct Pending {
    fs::path folder;
    std::shared_ptr<const Chain> chain;
  };
  // An explicit stack replaces recursion, so deep trees cost heap and not call stack. Folders come
  // off in last-in order, and the hits are sorted only after the walk.
  std::vector<Pending> stack;
  stack.push_back({start, std::make_shared<const Chain>(Chain{start_st->st_dev, start_st->st_ino, nullptr})});
  std::vector<LibraryEntry> folders, files;
  bool truncated = false;

  while (!stack.empty() && !truncated) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    struct Visit {
      const LibraryState& state;
      const fs::path& start;
      const std::string& q;
      const Pending& current;
      std::vector<Pending>& stack;
      std::vector<LibraryEntry>& folders;
      std::vector<LibraryEntry>& files;
      bool& truncated;
      // With 300 folders and 200 files collected, the next call sets truncated, which also ends
      // the outer loop over pending folders.
      bool more() {
        if (folders.size() + files.size() >= kHitLimit) truncated = true;
        return !truncated;
      }
      bool operator()(const fs::path& p, const struct stat& st) {
        LibraryEntry e = make_entry(state.root, p, st);
        const bool hit = e.sort_key.find(q) != std::string::npos;
        if (e.kind == "folder") {
          // A link can lead back to the folder being searched; that folder is not a hit of its own
          // search.
          if (hit && p != start) folders.push_back(std::move(e));
          bool on_chain = false;
          // Device and inode identify a folder whatever path led to it. The folder is still
          // reported as a hit above; only reading it again is skipped.
          for (const Chain* c = current.chain.get(); c; c = c->up.get())
            if (c->dev == st.st_dev && c->ino == st.st_ino) on_chain = true;
          // The new link points at the chain of the current folder, so siblings share their
          // ancestors and nothing is copied. For a/b/c the chain runs c, b, a, start.
          if (!on_chain) stack.push_back({p, std::make_shared<const Chain>(Chain{st.st_dev, st.st_ino, current.chain})});
        } else if (hit) {
          files.push_back(std::move(e));
        }
        return true;
      }
    } visit{state, start, q, current, stack, folders, files, truncated};
    Q_CHECK(for_each_entry(state.root, current.folder, visit));
  }
  return sorted_answer(folders, files, truncated);
}

}  // namespace library
