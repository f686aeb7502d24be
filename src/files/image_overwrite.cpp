/*
 * Replaces the contents of an existing PNG, JPEG or WebP file with Base64 data from the front end.
 * The target and the new bytes are checked first, and the data then goes to a temporary file
 * beside the target, which is renamed over it. A failure before the rename leaves the old picture
 * untouched.
 */
#include "files/image_overwrite.hpp"

#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace files {
namespace fs = std::filesystem;
using common::fail;

namespace {

// Unknown never counts as a match: image_overwrite refuses an unknown extension before it compares
// the contents.
enum class Format { Unknown, Png, Jpeg, Webp };

Format sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::Webp;
  return Format::Unknown;
}

Format format_of_extension(std::string_view ext) {
  std::string e(ext);
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (e == "png") return Format::Png;
  if (e == "jpg" || e == "jpeg") return Format::Jpeg;
  if (e == "webp") return Format::Webp;
  return Format::Unknown;
}

// The user's wording of a file-system error.
std::string reason(int err) {
  if (err == ENOENT || err == ENOTDIR) return "文件不在了";
  if (err == EACCES || err == EPERM) return "没有权限，文件可能只读或正被别的程序占用";
  return std::error_code(err, std::generic_category()).message();
}

// Writes all bytes, gives the file `mode`, and flushes it to disk; errno of the first failure.
int fill(int fd, std::string_view bytes, mode_t mode) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts at byte
  // 4 with 6 left. An interrupted call is repeated unchanged.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemps creates the file readable and writable by its owner alone, so the target's mode has
  // to be set explicitly.
  if (::fchmod(fd, mode) != 0) return errno;
  // Flushing before the rename keeps a crash from leaving the picture's name on incomplete
  // contents.
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

common::Status image_overwrite(std::string_view path_arg, std::string_view contents_base64) {
  const std::string path(common::trim_unicode_space(path_arg));
  auto bytes = common::base64_decode(contents_base64);
  if (!bytes) return fail("图片数据不是合法的 base64");
  if (path.empty() || path.front() != '/') return fail("覆盖需要文件的完整路径");

  struct stat st {};
  // lstat looks at the link itself; a rename onto a link would replace the link and not the
  // picture behind it.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("文件不在了");
    return fail(fmt::format("读不到这个文件：{}", reason(err)));
  }
  if (S_ISLNK(st.st_mode)) return fail("这是一个符号链接，不能覆盖");
  if (S_ISDIR(st.st_mode)) return fail("这是一个文件夹，不能覆盖");

  const fs::path target(path);
  const std::string name = target.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fail("这种格式不能覆盖");
  const Format expected = format_of_extension(std::string_view(name).substr(dot + 1));
  if (expected == Format::Unknown) return fail("这种格式不能覆盖");
  // PNG bytes for "a.jpg" are refused here, so the extension keeps telling the truth.
  if (sniff(*bytes) != expected) return fail("图片格式和原文件扩展名对不上，没有覆盖");
  // No write permission for anyone is this system's "read-only".
  if ((st.st_mode & 0222) == 0) return fail("这个文件是只读的，不能覆盖");
  if (!common::is_valid_utf8(name)) return fail("路径无效");

  // Each call gets its own temporary file, so two overwrites of one picture at once cannot mix
  // their bytes; the later rename simply wins.
  std::string tmp = (target.parent_path() / ("." + name + ".XXXXXX.editing")).native();
  // The suffix length, 8, tells mkstemps where the six X's end. It fills them in place, so `tmp`
  // then holds the real name for the rename or the removal.
  int fd = ::mkstemps(tmp.data(), static_cast<int>(std::string_view(".editing").size()));
  if (fd < 0) return fail(fmt::format("写不进去：{}", reason(errno)));
  // The mask drops the file-type bits: 0100644 becomes 0644.
  int err = fill(fd, *bytes, st.st_mode & 07777);
  // close stands first so that it runs even after a failed fill, whose error is kept over a later
  // one.
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("写不进去：{}", reason(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("写不进去：{}", reason(err)));
  }
  // Flushing the folder makes the rename itself durable. Failures here are not reported, as the
  // new picture is already in place.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void register_image_overwrite(bridge::CommandTable& table) {
  table.add_async("image_overwrite", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(path, a.str("path"));
    Q_TRY(contents, a.str("contentsBase64"));
    // Strings and paths can throw, for example when memory runs out; such an exception becomes an
    // ordinary error answer.
    try {
      auto done = image_overwrite(path, contents);
      if (!done) return std::unexpected(done.error());
      return boost::json::value(nullptr);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("写不进去：{}", e.what()));
    }
  });
}

}  // namespace files
