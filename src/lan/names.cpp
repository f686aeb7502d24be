#include "lan/names.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/data_dir.hpp"
#include "common/os_error.hpp"
#include "lan/clock.hpp"

namespace lan {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameBytes = 180;

// Decodes one UTF-8 character at `i` (invalid bytes count as one character of their own).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  len = n;
  if (n == 1) return b;
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space and "." from both ends.
std::string trim_blank_dots(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    if (!is_white(c) && c != '.') break;
    start += len;
  }
  // From the end: find the last character that stays.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_white(c) && c != '.') end = i;
  }
  return std::string(s.substr(start, end - start));
}

// At most `limit` bytes of `s`, cut at a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Every ".." made "_", then blanks and dots trimmed at both ends.
std::string without_double_dots(std::string_view t) {
  std::string broken;
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "..") == 0) {
      broken += '_';
      i += 2;
    } else {
      broken += t[i++];
    }
  }
  return trim_blank_dots(broken);
}

}  // namespace

std::pair<std::string, std::string> split_ext(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string safe_file_name(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, '\\', '/');
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::string cleaned;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
    if (bad) cleaned += '_';
    else cleaned.append(s, i, len);
    i += len;
  }
  std::string name = without_double_dots(trim_blank_dots(cleaned));
  if (name.empty()) return "file";
  if (name.size() > kNameBytes) {
    auto [stem, ext] = split_ext(name);
    if (ext.size() >= kNameBytes) ext = std::string(cut_bytes(ext, kNameBytes - 1));
    std::size_t room = std::max<std::size_t>(kNameBytes - std::min(ext.size(), kNameBytes), 1);
    // A stem cut right after one of its dots would meet the extension's own dot: the cut stem
    // loses its trailing dots and blanks first. Only ever shortens the name.
    name = without_double_dots(trim_blank_dots(cut_bytes(stem, room)) + ext);
    if (name.empty()) name = "file";
  }
  return name;
}

fs::path unique_file_name(const fs::path& folder, std::string_view proposed,
                          const std::function<bool(const fs::path&)>& taken) {
  auto used = [&](const fs::path& p) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) return true;
    return taken && taken(p);
  };
  std::string base = safe_file_name(proposed);
  fs::path first = folder / base;
  if (!used(first)) return first;
  auto [stem, ext] = split_ext(base);
  for (int n = 2; n <= 9999; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!used(candidate)) return candidate;
  }
  return folder / fmt::format("{} ({}){}", stem, now_ms(), ext);
}

std::string guess_mime(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},  {"md", "text/plain"},       {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"gif", "image/gif"},         {"bmp", "image/bmp"},
      {"webp", "image/webp"}, {"mp4", "video/mp4"},       {"mov", "video/quicktime"},   {"webm", "video/webm"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string first_file_name(const std::optional<std::string>& name) { return name ? *name : "文件"; }

namespace {

// A folder of the data folder, created when missing; `refusal` leads the error text.
common::Result<fs::path> data_folder(const char* name, std::string_view refusal) {
  Q_TRY(dir, common::app_data_dir());
  fs::path out = dir / name;
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return common::fail(std::string(refusal) + common::os_error_text(ec.value()));
  return out;
}

}  // namespace

common::Result<fs::path> lan_inbox_dir() { return data_folder("lan-inbox", "无法创建收件目录: "); }

common::Result<fs::path> lan_partial_dir() { return data_folder("lan-partial", "无法写入: "); }

void clear_lan_partials() {
  auto dir = common::app_data_dir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*dir / "lan-partial", ec)) {
    std::error_code ignored;
    fs::remove_all(e.path(), ignored);
  }
}

namespace {

std::atomic<NoReplaceMove> g_first_move{NoReplaceMove::Rename};

// The file systems that cannot do a move one way, by the error they answer it with.
bool refused_by_file_system(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

int move_by_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // The file is in place under its new name; the old name only goes.
  ::unlink(from.c_str());
  return 0;
}

int move_onto_claim(const fs::path& from, const fs::path& to) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  // The name is ours now: the rename replaces only the empty file just made.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

void start_moves_with(NoReplaceMove first) { g_first_move = first; }

int move_without_replacing(const fs::path& from, const fs::path& to) {
  const NoReplaceMove first = g_first_move;
  if (first == NoReplaceMove::Rename) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
  }
  if (first != NoReplaceMove::ExclusiveCreate) {
    const int err = move_by_link(from, to);
    if (!refused_by_file_system(err)) return err;
  }
  return move_onto_claim(from, to);
}

}  // namespace lan
