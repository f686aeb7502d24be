#include "files/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/data_dir.hpp"
#include "common/mask.hpp"
#include "platform/known_folders.hpp"
#include "platform/open.hpp"

namespace files {
namespace fs = std::filesystem;
namespace json = boost::json;
using common::fail;

namespace {

// Byte length of the Unicode White_Space character (UTF-8) that starts at `i`, 0 for none.
size_t space_at(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // NEL, NBSP
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the Unicode White_Space character that ends just before `end`, 0 for none.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = space_at(s, begin);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = space_before(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_absolute(std::string_view path) { return !path.empty() && fs::path(path).is_absolute(); }

std::string os_error(int err) { return std::system_category().message(err); }

// Standard Base64 (RFC 4648): "+" and "/", "=" padding required, canonical (the unused bits of
// the last group are zero), no characters outside the alphabet.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  static constexpr auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = table[c];
      if (v[k] < 0) return std::nullopt;
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;   // non-canonical
    if (pad == 2 && (v[1] & 0xf) != 0) return std::nullopt;   // non-canonical
    out.push_back(static_cast<unsigned char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<unsigned char>(bits & 0xff));
  }
  return out;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string clean_user_file_name(std::string_view file_name) {
  auto cut = file_name.find_last_of("/\\");
  if (cut != std::string_view::npos) file_name.remove_prefix(cut + 1);
  std::string name(file_name);
  for (char& c : name) {
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|': c = '_'; break;
      default: break;
    }
  }
  std::string_view trimmed = trim_space(name);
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
  std::string_view dir_text = trim_space(dir_arg);
  if (!is_absolute(dir_text)) return fail("目录无效");
  fs::path dir(dir_text);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("无法创建保存目录: {}", ec.message()));

  std::string name = clean_user_file_name(file_name);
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
  std::string_view path_text = trim_space(path_arg);
  if (!is_absolute(path_text)) return fail("保存路径无效");
  auto bytes = decode_base64(trim_space(contents_base64));
  if (!bytes) return fail("图片数据不是合法的 base64");

  fs::path path(path_text);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("无法创建保存目录: {}", ec.message()));
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("写入文件失败: {}", os_error(errno)));
  const unsigned char* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("写入文件失败: {}", os_error(err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(fmt::format("写入文件失败: {}", os_error(errno)));
  return {};
}

common::Status open_user_dir(std::string_view path_arg) {
  std::string_view path_text = trim_space(path_arg);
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
  std::string_view url = trim_space(url_arg);
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("只能打开 http(s) 链接");
  auto opened = platform::open_url(std::string(url));
  if (!opened) return fail(common::mask_secrets(opened.error()));
  return {};
}

void register_user_file_commands(bridge::CommandTable& table) {
  using bridge::Answer;
  using bridge::Args;
  table.add_sync("system_download_dir", [](const Args&) -> Answer {
    Q_TRY(dir, system_download_dir());
    return json::value(dir);
  });
  table.add_sync("unique_user_file", [](const Args& a) -> Answer {
    Q_TRY(dir, a.str("dir"));
    Q_TRY(name, a.str("fileName"));
    Q_TRY(path, unique_user_file(dir, name));
    return json::value(path);
  });
  table.add_sync("write_user_file", [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_TRY(data, a.str("contentsBase64"));
    Q_CHECK(write_user_file(path, data));
    return json::value(nullptr);
  });
  table.add_sync("open_user_dir", [](const Args& a) -> Answer {
    Q_TRY(path, a.str("path"));
    Q_CHECK(open_user_dir(path));
    return json::value(nullptr);
  });
  table.add_sync("open_data_dir", [](const Args&) -> Answer {
    Q_CHECK(open_data_dir());
    return json::value(nullptr);
  });
  table.add_sync("open_external_url", [](const Args& a) -> Answer {
    Q_TRY(url, a.str("url"));
    Q_CHECK(open_external_url(url));
    return json::value(nullptr);
  });
}

}  // namespace files
