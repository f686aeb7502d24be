/*
 * Replaces a file by writing a temporary sibling, flushing it and renaming it over the target, and
 * checks the names a data document may have. The plain form wraps its bytes in a one-piece
 * producer and calls the piecewise form, so both share one write path. The order matters: the
 * contents are flushed and closed before the rename, and the folder is flushed after it. The
 * temporary name depends on the target alone, so two writes of one target must not overlap.
 */
#include "docs/atomic.hpp"
#include "docs/fs_util.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

#include "common/text.hpp"

namespace docs {
namespace fs = std::filesystem;

namespace {

// Makes a finished rename durable. Best effort: the new file is already in place, and a folder
// that cannot be opened or flushed does not make the replacement any less done.
void sync_folder(const fs::path& folder) {
  // The parent path of a bare file name is empty, and "." then names the folder it lies in.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the temporary file piece by piece; the errno of the first failure, or 0.
int write_pieces(const fs::path& path, const std::function<bool(const PieceWriter&)>& produce) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  off_t offset = 0;
  // The writer leaves its errno in the captured `err`, so a refused piece is reported with the
  // real cause even though the producer only passes back false.
  bool produced = produce([&](std::string_view piece) {
    if ((err = write_all(fd, piece))) return false;
    // Start writing this piece back now instead of at the final flush (best effort).
    (void)::sync_file_range(fd, offset, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    offset += static_cast<off_t>(piece.size());
    return true;
  });
  // A producer that gives up without a failed write still has to count as an error, or the
  // unfinished file would be renamed over the good one.
  if (!produced && !err) err = EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  // Linux has already released the descriptor when close reports EINTR, and the data was flushed
  // above, so that case is no failure.
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  return err;
}

}  // namespace

common::Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic_pieces(target, [bytes](const PieceWriter& write) { return write(bytes); });
}

common::Status write_file_atomic_pieces(const fs::path& target, const std::function<bool(const PieceWriter&)>& produce) {
  const fs::path name = target.filename();
  // The temporary name is made by appending to the last component, so there must be a real one: a
  // path ending in "/" has an empty file name and is refused.
  if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name.native())) return common::fail("路径无效");
  const fs::path folder = target.parent_path();
  const fs::path tmp = folder / (name.native() + ".tmp");

  if (int err = write_pieces(tmp, produce)) return common::fail(fmt::format("写入临时文件失败: {}", os_text(err)));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // The errno is taken before unlink, which may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return common::fail(fmt::format("替换数据文件失败: {}", os_text(err)));
  }
  sync_folder(folder);
  return {};
}

common::Result<std::string> validate_data_file_name(std::string_view raw) {
  const std::string_view name = common::trim_unicode_space(raw);
  auto refuse = [] { return common::fail("非法的数据文件名"); };
  constexpr std::string_view kExt = ".json";

  if (name.empty()) return refuse();
  // ".." is refused anywhere in the name, not just as a whole component, so "a..b.json" fails too.
  if (name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) return refuse();
  if (!name.ends_with(kExt)) return refuse();

  std::string_view file = name;
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view folder = name.substr(0, slash);
    // "chats/index.json" splits into folder "chats" and file "index.json"; a second slash in the
    // rest is refused, so a name is at most one folder deep.
    file = name.substr(slash + 1);
    if (file.find('/') != std::string_view::npos) return refuse();
    if (folder.empty()) return refuse();
    for (char c : folder) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
    }
  }
  // Something must stand before the extension: ".json" and "chats/.json" are both refused here.
  if (file.size() <= kExt.size()) return refuse();
  for (char c : file.substr(0, file.size() - kExt.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.')) {
      return refuse();
    }
  }
  return std::string(name);
}

}  // namespace docs
