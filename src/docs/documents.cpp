/*
 * Reads, replaces and sets aside JSON documents in the data directory. Each entry point first
 * validates the name and joins it to the directory, so a refused name never reaches the file
 * system. Writes stream the serialised text through the atomic writer, while backups are plain
 * copies flushed afterwards. The naming and copying steps stand alone because the history store
 * uses them for its own file.
 */
#include "docs/documents.hpp"

#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "docs/fs_util.hpp"

namespace docs {
namespace fs = std::filesystem;
namespace json = boost::json;

common::Result<json::value> read_data_json(std::string_view file_name) {
  Q_TRY(name, validate_data_file_name(file_name));
  Q_TRY(dir, common::app_data_dir());
  const fs::path path = dir / name;

  // The stat comes first because read_whole_file reports only a text; the errno is needed here to
  // tell a missing document (null) from one that cannot be reached (an error).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (is_not_found(err)) return json::value(nullptr);
    return common::fail(os_text(err));
  }
  Q_TRY(text, read_whole_file(path));
  if (!common::is_valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  auto value = common::parse_json_text(text);
  if (!value) return common::fail(fmt::format("JSON 无法解析: {}", value.error()));
  return std::move(*value);
}

common::Status write_data_json(std::string_view file_name, const json::value& value) {
  Q_TRY(name, validate_data_file_name(file_name));
  Q_TRY(dir, common::app_data_dir());
  const fs::path path = dir / name;
  std::error_code ec;
  // The temporary file is created beside the target, so a folder such as "chats" has to exist
  // before the write starts. An existing folder is no error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(fmt::format("无法创建数据目录: {}", ec.message()));
  // The text goes to disk while it is still being written, so serialising a large document and
  // flushing it overlap.
  return write_file_atomic_pieces(path, [&value](const PieceWriter& write) { return common::write_document_text(value, write); });
}

std::string backup_name(std::string_view file_name, std::chrono::system_clock::time_point now) {
  // The name must end in ".json": the length is cut by 5 unchecked, and a shorter name would wrap
  // around. "tasks.json" has 10 characters and leaves "tasks".
  std::string_view stem = file_name.substr(0, file_name.size() - std::string_view(".json").size());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 is clamped to the epoch, giving the stamp 19700101-000000.
  std::time_t t = static_cast<std::time_t>(secs < 0 ? 0 : secs);
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. For 5 March 2024, 07:08:09 UTC, they are 124 and
  // 2, so "tasks" becomes "tasks.broken-20240305-070809.json".
  return fmt::format("{}.broken-{:04}{:02}{:02}-{:02}{:02}{:02}.json", stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

common::Status copy_durably(const fs::path& source, const fs::path& backup) {
  std::error_code ec;
  fs::copy_file(source, backup, fs::copy_options::overwrite_existing, ec);
  if (ec) return common::fail(ec.message());
  // The owner writes a fresh document right after a backup; the copy must outlast a power cut
  // as surely as that write does, or the old contents could be lost with it.
  sync_path(backup);
  // Flushing the file covers its contents; the new name lives in the folder, which needs a flush
  // of its own.
  sync_path(backup.parent_path());
  return {};
}

common::Result<std::string> backup_data_file(std::string_view file_name, std::chrono::system_clock::time_point now) {
  Q_TRY(name, validate_data_file_name(file_name));
  Q_TRY(dir, common::app_data_dir());
  const fs::path source = dir / name;
  // Only the last component goes into the backup name: "chats/index.json" gives "index.json", and
  // the folder is added back when the copy is made.
  const std::string file = source.filename().native();
  if (file.empty() || !common::is_valid_utf8(file)) return common::fail("路径无效");

  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder is refused.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return common::fail("要备份的文件不存在");

  std::string backup = backup_name(file, now);
  auto copied = copy_durably(source, source.parent_path() / backup);
  if (!copied) return common::fail(fmt::format("备份失败: {}", copied.error()));
  return backup;
}

}  // namespace docs
