/*
 * Reads, deletes and probes files named by callers, confined to the application's data directory.
 * Each operation trims the given path, brings it and the directory to canonical form, and tests
 * containment on those forms before it touches the file through the canonical path. Reading and
 * deleting report a refusal as an error, while the existence check turns it into false.
 */
#include "docs/app_files.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/data_dir.hpp"
#include "common/text.hpp"
#include "docs/fs_util.hpp"

namespace docs {
namespace fs = std::filesystem;

namespace {

common::Result<fs::path> canonical_data_dir() {
  Q_TRY(dir, common::app_data_dir());
  auto canon = canonical_path(dir);
  if (!canon) return common::fail(fmt::format("无法定位应用数据目录: {}", os_text(canon.error())));
  return *canon;
}

}  // namespace

common::Result<std::string> read_app_data_file(std::string_view raw) {
  const fs::path path(std::string(common::trim_unicode_space(raw)));
  Q_TRY(dir, canonical_data_dir());
  auto canon = canonical_path(path);
  if (!canon) return common::fail("文件不存在");
  // Must stay ahead of the read: the path comes from the caller, and this test is what limits it
  // to the data directory.
  if (!is_within(*canon, dir)) return common::fail("只能读取应用数据目录内的文件");
  auto bytes = read_whole_file(*canon);
  if (!bytes) return common::fail(fmt::format("读文件失败: {}", bytes.error()));
  return common::base64_encode(*bytes);
}

common::Status delete_app_data_file(std::string_view raw) {
  const std::string_view trimmed = common::trim_unicode_space(raw);
  if (trimmed.empty()) return common::fail("路径无效");
  const fs::path path{std::string(trimmed)};

  struct stat st {};
  // Only "not found" ends here as success, so deleting twice is no error. Other stat failures go
  // on to the checks below.
  if (::stat(path.c_str(), &st) != 0 && is_not_found(errno)) return {};  // nothing to delete

  Q_TRY(dir, canonical_data_dir());
  auto canon = canonical_path(path);
  if (!canon) return common::fail(fmt::format("无法解析文件路径: {}", os_text(canon.error())));
  if (!is_within(*canon, dir)) return common::fail("只能删除应用数据目录内的文件");
  if (::stat(canon->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return common::fail("只能删除文件");
  if (::unlink(canon->c_str()) != 0) return common::fail(fmt::format("删除文件失败: {}", os_text(errno)));
  return {};
}

common::Result<std::vector<bool>> app_data_files_exist(const std::vector<std::string>& paths) {
  // Resolved once for the whole list; if this fails, the call fails and no answers are given.
  Q_TRY(dir, canonical_data_dir());
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& raw : paths) {
    const std::string_view trimmed = common::trim_unicode_space(raw);
    bool exists = false;
    if (!trimmed.empty()) {
      auto canon = canonical_path(fs::path(std::string(trimmed)));
      struct stat st {};
      // The order matters: `canon` is tested before it is dereferenced, and `st` is read only
      // after stat has filled it.
      exists = canon && is_within(*canon, dir) && ::stat(canon->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
    // Blank and refused paths get an entry too, so out[i] always answers paths[i].
    out.push_back(exists);
  }
  return out;
}

}  // namespace docs
