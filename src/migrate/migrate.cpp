/*
 * Brings the data of an earlier sibling directory into the current one. migrate_data_dir decides
 * from the file system alone: with no earlier folder, a marker already present or user content in
 * the current directory, nothing is moved. Otherwise run goes through fixed steps: move_data puts
 * the earlier tree in place, rewrite_documents corrects the paths inside its JSON files, and the
 * marker is written last. The steps share no state but the directories and the RewriteStats handed
 * on. Deciding first matters, because move_data deletes whatever stands at the current path.
 */
#include "migrate/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "app/build_config.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace migrate {
namespace fs = std::filesystem;

namespace {

// The array size has to match the list: a larger size than names would leave null pointers at the
// end, which dir_has_data would then join to a path.
constexpr std::array<const char*, 7> kDataDocuments = {
    "account.json", "history.json", "templates.json", "studio.json", "graphs.json", "tasks.json", "channel.json",
};

// Links are not followed, so a dangling link counts as an entry. A lookup that fails for any
// reason answers false.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// A link to a folder answers false here, so the callers treat it as content and never walk through
// it. A failed lookup is false too.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::string sys_text(int err) { return std::strerror(err); }

common::Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(sys_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return common::fail(sys_text(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped: of 10
// bytes with 4 taken, the next call offers the 6 from offset 4. A signal that interrupts the call
// only repeats it.
common::Status write_fd(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(sys_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Callers pass O_TRUNC as the extra flag; without it, a shorter text would leave the tail of an
// older file behind it.
common::Status write_whole(const fs::path& path, std::string_view text, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
  if (fd < 0) return common::fail(sys_text(errno));
  auto r = write_fd(fd, text);
  // Some file systems report a failed write only at close(), so that counts as a failure too. An
  // earlier write error is kept, being the first cause.
  if (::close(fd) != 0 && r) r = common::fail(sys_text(errno));
  return r;
}

// True when anything but empty folders lies under `dir`; unlistable counts as content.
bool has_files_below(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    if (is_real_dir(it->path())) {
      if (has_files_below(it->path())) return true;
    } else {
      return true;
    }
  }
  // An iterator that fails to advance becomes the end iterator, so the loop stops and the error is
  // seen only here. It counts as content, like a folder that cannot be opened.
  return static_cast<bool>(ec);
}

void collect_into(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::error_code sec;
    auto st = fs::symlink_status(p, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      collect_into(p, out);
    } else if (fs::is_regular_file(st) && p.extension() == ".json") {
      out.push_back(p);
    }
  }
}

// Only documents that were really replaced count in files and paths; one that fails on the way
// adds a warning instead.
struct RewriteStats {
  std::uint64_t files = 0;
  std::uint64_t paths = 0;
  std::vector<std::string> warnings;
};

// Runs after the move, so the documents already lie under `current` while their text still names
// `earlier`. A failure on one document does not stop the others.
RewriteStats rewrite_documents(const fs::path& current, const fs::path& earlier) {
  RewriteStats stats;
  // The search runs over raw JSON text, not parsed values, so both paths need the form they have
  // inside a JSON string.
  const std::string from = json_escaped_path(earlier.string());
  const std::string to = json_escaped_path(current.string());
  for (const auto& file : collect_json_files(current)) {
    auto content = read_whole(file);
    if (!content) {
      stats.warnings.push_back(fmt::format("读取 {} 失败: {}", file.string(), content.error()));
      continue;
    }
    if (!common::is_valid_utf8(*content)) continue;
    auto rewritten = rewrite_paths(*content, from, to);
    // Documents that do not mention the earlier directory are left untouched on disk, and are not
    // checked for valid JSON either.
    if (rewritten.replacements == 0) continue;
    if (!common::parse_json_text(rewritten.text)) {
      stats.warnings.push_back(fmt::format("改写后 JSON 无效，已跳过 {}", file.string()));
      continue;
    }
    // The new text goes to a neighbour such as "tasks.json.tmp" and is renamed over the original,
    // so a write that breaks off leaves the original whole.
    fs::path tmp = file;
    tmp += ".tmp";
    if (auto w = write_whole(tmp, rewritten.text, O_TRUNC); !w) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      stats.warnings.push_back(fmt::format("写入临时文件失败: {}", w.error()));
      continue;
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
      stats.warnings.push_back(fmt::format("覆盖 JSON 失败: {}", ec.message()));
      continue;
    }
    stats.files += 1;
    stats.paths += rewritten.replacements;
  }
  return stats;
}

// The per-file warnings go straight into the current directory's log, stamped in milliseconds.
common::Status write_warning_line(const fs::path& current, const std::vector<std::string>& warnings) {
  std::string joined;
  for (const auto& w : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  std::error_code ec;
  // The directory just moved in may have no logs folder; one that exists already is no error.
  fs::create_directories(current / "logs", ec);
  if (ec) return common::fail(fmt::format("无法创建日志目录: {}", ec.message()));
  int fd = ::open((current / "logs" / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(fmt::format("打开日志失败: {}", sys_text(errno)));
  auto r = write_fd(fd, fmt::format("{} [warn] {}\n", now_unix_ms(), joined));
  ::close(fd);
  return r;
}

// Moves or copies the earlier directory onto the current one; answers the mode.
common::Result<std::string> move_data(const fs::path& current, const fs::path& earlier, const Options& options) {
  std::error_code ec;
  // Whatever is here goes, logs included, since rename(2) refuses a target folder that is not
  // empty. The caller must have found no user content in it first.
  if (entry_exists(current)) {
    fs::remove_all(current, ec);
    if (ec) return common::fail(fmt::format("无法清掉空的新目录: {}", ec.message()));
  }
  auto rename = options.rename_earlier ? options.rename_earlier
                                       : [](const fs::path& a, const fs::path& b) {
                                           std::error_code e;
                                           fs::rename(a, b, e);
                                           return e;
                                         };
  // An error_code that tests false means success, so the move is done and no earlier directory
  // remains.
  if (!rename(earlier, current)) return std::string("rename");

  // The rename failed (another file system, most likely): copy into a staging folder beside the
  // target and rename that instead, so a half-done copy never looks like a data directory.
  const std::string name = current.filename().string();
  if (name.empty()) return common::fail("新数据目录没有名字");
  const fs::path staging = current.parent_path() / (name + ".tmp-migrate");
  // Leftovers of an interrupted copy would otherwise mix with the new one.
  if (entry_exists(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return common::fail(fmt::format("无法清掉中断的迁移目录: {}", ec.message()));
  }
  if (auto copied = copy_dir_recursive(earlier, staging); !copied) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return common::fail(fmt::format("复制老数据目录失败: {}", copied.error()));
  }
  // The copy can take a while, and the current directory may have come back meanwhile, for
  // instance through a log line. Without user content it is cleared again; with some it stays, and
  // the rename below then fails instead of replacing it.
  if (entry_exists(current) && !holds_user_content(current)) {
    fs::remove_all(current, ec);
    if (ec) return common::fail(fmt::format("无法清掉空的新目录: {}", ec.message()));
  }
  fs::rename(staging, current, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return common::fail(fmt::format("无法把复制结果改名为新目录: {}", ec.message()));
  }
  return std::string("copy");
}

// Everything after the decision; any error text ends the migration as a failure.
common::Status run(const fs::path& current, const fs::path& earlier, const Options& options) {
  Q_TRY(mode, move_data(current, earlier, options));
  auto stats = rewrite_documents(current, earlier);
  // Warnings alone do not fail the migration, but being unable to record them does, and then no
  // marker is written.
  if (!stats.warnings.empty()) Q_CHECK(write_warning_line(current, stats.warnings));
  Q_CHECK(write_migration_marker(current, MarkerFields{
                                              .from = earlier.string(),
                                              .at = now_unix_ms(),
                                              .mode = mode,
                                              .rewritten_files = stats.files,
                                              .rewritten_paths = stats.paths,
                                          }));
  (void)common::append_log("info", fmt::format("已从老数据目录迁移 mode={}", mode));
  return {};
}

}  // namespace

bool dir_has_data(const fs::path& dir) {
  for (const char* name : kDataDocuments) {
    if (entry_exists(dir / name)) return true;
  }
  return false;
}

bool holds_user_content(const fs::path& dir) {
  if (!entry_exists(dir)) return false;
  if (dir_has_data(dir)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    const fs::path& p = it->path();
    // The log is written before the migration runs; it is the one thing the new directory may
    // hold without holding the user's work.
    if (p.filename() == "logs") continue;
    if (!is_real_dir(p) || has_files_below(p)) return true;
  }
  return static_cast<bool>(ec);
}

// A failure leaves what was copied so far in `to`; move_data removes it. The source is only read,
// so after a copy the earlier directory is still there.
common::Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return common::fail(ec.message());
  fs::directory_iterator it(from, ec), end;
  if (ec) return common::fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return common::fail(ec.message());
    const fs::path& src = it->path();
    const fs::path dst = to / src.filename();
    auto st = fs::symlink_status(src, ec);
    if (ec) return common::fail(ec.message());
    if (fs::is_directory(st)) {
      Q_CHECK(copy_dir_recursive(src, dst));
    } else if (fs::is_symlink(st)) {
      // A link stays a link, as it would after a rename.
      fs::copy_symlink(src, dst, ec);
    } else {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return common::fail(ec.message());
  }
  if (ec) return common::fail(ec.message());
  return {};
}

std::vector<fs::path> collect_json_files(const fs::path& dir) {
  std::vector<fs::path> out;
  collect_into(dir, out);
  return out;
}

std::string json_escaped_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xE8 would be negative and pass for a control
    // character below 0x20.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out += c;
        }
    }
  }
  return out;
}

Rewrite rewrite_paths(std::string_view text, std::string_view escaped_from, std::string_view escaped_to) {
  Rewrite out;
  // An empty search text matches at every position, and at the end of the text the loop would no
  // longer advance.
  if (escaped_from.empty()) {
    out.text = std::string(text);
    return out;
  }
  out.text.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(escaped_from, pos);
    if (hit == std::string_view::npos) break;
    out.text.append(text.substr(pos, hit - pos));
    // With "/d/old" to become "/d/new", the text "/d/old/a" in quotes gives hit 1 and after 7,
    // where a "/" stands, so it is replaced and the search resumes at 8. In "/d/old2" the next
    // character is "2", and the match is copied unchanged.
    size_t after = hit + escaped_from.size();
    // On this system a path goes on after a directory with "/".
    if (after < text.size() && (text[after] == '/' || text[after] == '"')) {
      out.text.append(escaped_to);
      out.text += text[after];
      out.replacements += 1;
      // The separator is consumed with the match. In "/d/old/d/old" the second "/d/old" would
      // begin on that same slash, so it stays as a folder name below the new directory.
      pos = after + 1;
    } else {
      out.text.append(escaped_from);
      pos = after;
    }
  }
  out.text.append(text.substr(pos));
  return out;
}

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than a negative stamp.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string marker_text(const MarkerFields& f) {
  // The object keeps its keys in the order of insertion, so these assignments set the order in the
  // document.
  boost::json::object o;
  o["from"] = f.from;
  o["at"] = f.at;
  o["mode"] = f.mode;
  o["rewrittenFiles"] = f.rewritten_files;
  o["rewrittenPaths"] = f.rewritten_paths;
  return common::to_document_text_in_order(o);
}

common::Status write_migration_marker(const fs::path& dir, const MarkerFields& fields) {
  auto r = write_whole(dir / kMarkerName, marker_text(fields), O_TRUNC);
  if (!r) return common::fail(fmt::format("写入 migration.json 失败: {}", r.error()));
  return {};
}

Outcome migrate_data_dir(const fs::path& current_in, const Options& options) {
  fs::path current = current_in;
  // "/d/app/" has an empty file name and its parent is "/d/app"; without this step the earlier
  // directory would be sought inside the current one.
  if (!current.has_filename()) current = current.parent_path();  // a trailing "/"
  const fs::path parent = current.parent_path();
  if (parent.empty()) return Outcome::Skipped;
  const fs::path earlier = parent / kEarlierIdentifier;
  if (earlier == current) return Outcome::Skipped;
  // Only a real folder is taken over; a stray file of that name is nothing to migrate.
  std::error_code ec;
  if (!fs::is_directory(earlier, ec)) return Outcome::Skipped;
  // Checked before the content: after a copy both directories exist and both hold data, so every
  // later start would otherwise end in BothHaveData.
  if (entry_exists(current / kMarkerName)) return Outcome::Skipped;
  if (holds_user_content(current)) {
    (void)common::append_log("warn", "新旧目录都有数据，未迁移");
    return Outcome::BothHaveData;
  }
  if (auto r = run(current, earlier, options); !r) {
    (void)common::append_log("error", fmt::format("数据目录迁移失败：{}", r.error()));
    return Outcome::Failed;
  }
  return Outcome::Migrated;
}

Outcome migrate_data_dir() {
  auto home = common::data_home();
  if (!home) return Outcome::Skipped;
  // Only the path is built here; the directory itself need not exist yet.
  return migrate_data_dir(*home / app::build::kIdentifier);
}

}  // namespace migrate
