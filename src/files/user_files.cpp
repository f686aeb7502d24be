/*
 * Chooses names for, writes and opens things in folders that the user names by absolute path. Path
 * and link arguments are trimmed first and then checked before the disk or the desktop is touched,
 * and failures come back as text for the user. A save takes two calls: unique_user_file answers
 * with a path that was free when it looked but creates only the folder, and write_user_file then
 * creates or truncates that path. The command table at the end wraps these functions with their
 * JSON argument names.
 */
#include "files/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/base64.hpp"
#include "common/data_dir.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/open.hpp"

namespace files {
namespace fs = std::filesystem;
namespace json = boost::json;
using common::fail;

namespace {

bool is_absolute(std::string_view path) { return !path.empty() && fs::path(path).is_absolute(); }

std::string os_error(int err) { return std::system_category().message(err); }

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// For example, `C:\pics\a:b?.png` loses everything up to the last backslash and becomes
// `a_b_.png`. A name such as ".." trims down to nothing and turns into "image.png", so it cannot
// climb out of the folder.
std::string clean_user_file_name(std::string_view file_name) {
  auto cut = file_name.find_last_of("/\\");
  if (cut != std::string_view::npos) file_name.remove_prefix(cut + 1);
  std::string name(file_name);
  // Going byte by byte does not damage UTF-8 text, because multi-byte characters contain no ASCII
  // bytes.
  for (char& c : name) {
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|': c = '_'; break;
      default: break;
    }
  }
  // The view points into `name`, so the result must be copied out before returning.
  std::string_view trimmed = common::trim_unicode_space(name);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return trimmed.empty() ? std::string("image.png") : std::string(trimmed);
}

common::Result<std::string> system_download_dir() {
  auto dir = platform::download_dir();
  if (!dir) return fail("找不到本机下载目录");
  return dir->string();
}

common::Result<std::string> unique_user_file(std::string_view dir_arg, std::string_view file_name) {
  std::string_view dir_text = common::trim_unicode_space(dir_arg);
  if (!is_absolute(dir_text)) return fail("目录无效");
  fs::path dir(dir_text);
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("无法创建保存目录: {}", ec.message()));

  std::string name = clean_user_file_name(file_name);
  // Only the last dot splits the name: "a.tar.gz" gives "a.tar" and ".gz", so the first
  // alternative is "a.tar (1).gz". The cleaned name never starts with a dot, so the stem is not
  // empty.
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);

  fs::path first = dir / name;
  if (!exists_following_links(first)) return first.string();
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
    if (!exists_following_links(candidate)) return candidate.string();
  }
  return fail("目录里同名文件太多");
}

common::Status write_user_file(std::string_view path_arg, std::string_view contents_base64) {
  std::string_view path_text = common::trim_unicode_space(path_arg);
  if (!is_absolute(path_text)) return fail("保存路径无效");
  // Decoding comes before any disk work, so bad data neither creates a folder nor truncates an
  // existing file.
  auto bytes = common::base64_decode(contents_base64);
  if (!bytes) return fail("图片数据不是合法的 base64");

  fs::path path(path_text);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("无法创建保存目录: {}", ec.message()));
  }

  // The umask narrows the 0666 mode, and O_CLOEXEC keeps the descriptor out of programs started by
  // exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("写入文件失败: {}", os_error(errno)));
  const char* p = bytes->data();
  size_t left = bytes->size();
  // One write may take only part of the data: if 6 of 10 bytes go out, `p` moves on by 6 and 4
  // remain. Empty data skips the loop and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("写入文件失败: {}", os_error(err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail(fmt::format("写入文件失败: {}", os_error(errno)));
  return {};
}

common::Status open_user_dir(std::string_view path_arg) {
  std::string_view path_text = common::trim_unicode_space(path_arg);
  if (!is_absolute(path_text)) return fail("目录无效");
  fs::path dir(path_text);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("目录不存在");
  auto opened = platform::open_folder(dir);
  if (!opened) return fail(fmt::format("无法打开文件夹: {}", opened.error()));
  return {};
}

common::Status open_data_dir() {
  Q_TRY(dir, common::app_data_dir());
  auto opened = platform::open_folder(dir);
  if (!opened) return fail(fmt::format("无法打开文件夹: {}", opened.error()));
  return {};
}

common::Status open_external_url(std::string_view url_arg) {
  std::string_view url = common::trim_unicode_space(url_arg);
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("只能打开 http(s) 链接");
  auto opened = platform::open_url(std::string(url));
  if (!opened) return fail(common::mask_secrets(opened.error()));
  return {};
}

void register_user_file_commands(bridge::CommandTable& table) {
  using bridge::Answer;
  using bridge::Args;
  table.add_sync("system_download_dir", bridge::Keys{}, [](const Args&) -> Answer {
    Q_TRY(dir, system_download_dir());
    return json::value(dir);
  });
  table.add_sync("unique_user_file", {"user-files"}, [](const Args& a) -> Answer {
    Q_TRY(dir, a.str("dir"));
    Q_TRY(name, a.str("fileName"));
    Q_TRY(path, unique_user_file(dir, name));
    return json::value(path);
  });
  table.add_sync("write_user_file", {"user-files"}, [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_TRY(data, a.str("contentsBase64"));
    Q_CHECK(write_user_file(path, data));
    return json::value(nullptr);
  });
  table.add_sync("open_user_dir", {"launch"}, [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_CHECK(open_user_dir(path));
    return json::value(nullptr);
  });
  table.add_sync("open_data_dir", {"launch"}, [](const Args&) -> Answer {
    Q_CHECK(open_data_dir());
    return json::value(nullptr);
  });
  table.add_sync("open_external_url", {"launch"}, [](const Args& a) -> Answer {
    Q_TRY(url, a.str("url"));
    Q_CHECK(open_external_url(url));
    return json::value(nullptr);
  });
}

}  // namespace files
