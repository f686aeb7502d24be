/*
 * Brings files into the program's data directory and reports on files elsewhere on the computer.
 * Base64 contents, raw bytes and downloads all end in one shared writer that uses the suggested
 * name, while a copy gets a clock-based name that is tried again when taken. Folder names are
 * checked before they are joined to the data directory, so a refused name creates no folder. The
 * last part offers these functions as bridge commands and turns their results into JSON answers or
 * errors.
 */
#include "files/data_files.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/data_dir.hpp"
#include "bridge/task.hpp"
#include "common/http.hpp"
#include "common/task.hpp"
#include "common/text.hpp"
#include "docs/fs_util.hpp"
#include "files/image_overwrite.hpp"
#include "files/webp.hpp"

namespace files {
namespace fs = std::filesystem;
namespace json = boost::json;
using common::fail;

namespace {


// An empty name passes, and joining it leaves the data directory itself as the target. Dots and
// slashes fail, so "../x" and "a/b" are refused.
bool save_folder_ok(std::string_view sub) {
  for (char c : sub) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Stricter than save_folder_ok: empty names, capitals and "_" are refused, so "chat-1" passes and
// "Chat_1" does not.
bool copy_folder_ok(std::string_view sub) {
  if (sub.empty()) return false;
  for (char c : sub) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The last component of a path as a file name: trailing "/" and "/." ignored; none for "", "/",
// "." and "..".
std::optional<std::string_view> last_component(std::string_view p) {
  // Each pass can uncover another ending, so stripping goes on until neither is left: "/a/b/./"
  // becomes "/a/b/.", then "/a/b", and the answer is "b".
  while (true) {
    if (p.ends_with('/')) {
      p.remove_suffix(1);
    } else if (p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Splits a file name at its last dot into stem and extension; a dot that starts the name does
// not count (".png" is all stem).
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
  // "a.tar.gz" splits into "a.tar" and "gz". A trailing dot gives an extension that is present but
  // empty. Both views point into the caller's text.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Works byte for byte: "a/b:c.png" becomes "a_b_c.png". None of these ASCII values occurs inside a
// multi-byte UTF-8 character, so none can be split.
std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
      default: break;
    }
  }
  return out;
}

// One second after the epoch is 1,000,000,000 ns, giving ms 1000 and n 1435, so "a.png" becomes
// "1000-1435-a.png".
std::string timestamped_file_name(std::string_view name, std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 would put extra minus signs into the name.
  if (ns < 0) ns = 0;
  const long long ms = ns / 1'000'000;
  const long long n = ns % 65535;
  return fmt::format("{}-{}-{}", ms, n, sanitize_file_name(name));
}

namespace {

// The data directory, or the folder of it that `subdirectory` names, created with its parents.
common::Result<fs::path> output_folder(const std::optional<std::string>& subdirectory) {
  Q_TRY(dir, common::app_data_dir());
  fs::path folder = dir;
  if (subdirectory) {
    // The test must come before the join, since a subdirectory starting with "/" would replace the
    // data directory in the path.
    if (!save_folder_ok(*subdirectory)) return fail("非法的保存目录");
    folder /= *subdirectory;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("无法创建输出目录: {}", ec.message()));
  return folder;
}

// Sanitising turns slashes into "_" before the join; otherwise a suggested name of "/tmp/a.png"
// would discard the folder.
common::Result<std::string> write_named(const fs::path& folder, std::string_view suggested_name, std::string_view bytes) {
  const fs::path target = folder / sanitize_file_name(suggested_name);
  if (int err = docs::write_whole_file(target, bytes, false)) return fail(fmt::format("写入文件失败: {}", docs::os_text(err)));
  return target.string();
}

}  // namespace

common::Result<std::string> save_local_bytes(std::string_view suggested_name, std::string_view bytes,
                                             const std::optional<std::string>& subdirectory) {
  Q_TRY(folder, output_folder(subdirectory));
  return write_named(folder, suggested_name, bytes);
}

// Folder errors are reported ahead of bad Base64, and undecodable contents never reach the writer.
common::Result<std::string> save_local_file(std::string_view suggested_name, std::string_view contents_base64,
                                            const std::optional<std::string>& subdirectory) {
  Q_TRY(folder, output_folder(subdirectory));
  auto bytes = common::base64_decode(contents_base64);
  if (!bytes) return fail("图片数据不是合法的 base64");
  return write_named(folder, suggested_name, *bytes);
}

// Checks the source and its size before touching the data directory, then picks a name and copies.
// The answered name is the source's own, while the path carries the sanitised, time-stamped one.
common::Result<CopiedFile> copy_into_app_data(std::string_view src_arg, std::string_view subdirectory,
                                              std::optional<std::uint64_t> max_bytes) {
  const fs::path src{std::string(common::trim_unicode_space(src_arg))};
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted; a folder, device or dangling link
  // is refused.
  if (src.empty() || ::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("源不是普通文件");
  if (::stat(src.c_str(), &st) != 0) return fail(fmt::format("无法读取源文件: {}", docs::os_text(errno)));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // Rounds to the nearest MiB, halves going up: a limit of 1,572,864 bytes is 1 with a remainder
    // of 524,288, so the message says 2MB. Testing the remainder avoids adding to the limit, which
    // could overflow.
    const std::uint64_t mb = *max_bytes / kMiB + (*max_bytes % kMiB >= kMiB / 2 ? 1 : 0);
    return fail(fmt::format("文件超过 {}MB", mb));
  }
  Q_TRY(dir, common::app_data_dir());
  if (!copy_folder_ok(subdirectory)) return fail("非法的保存目录");
  const fs::path folder = dir / std::string(subdirectory);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("无法创建输出目录: {}", ec.message()));

  // Stays "file" when the path has no last component or its bytes are not valid UTF-8, because the
  // name later goes into a JSON string.
  std::string name = "file";
  if (auto last = last_component(src.native()); last && common::is_valid_utf8(*last)) name = std::string(*last);

  fs::path target = folder / timestamped_file_name(name);
  // Each further attempt reads the clock anew through the default argument of
  // timestamped_file_name, so the two numbers can move on.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A link counts as taken too, so the copy never writes through one.
    if (!fs::exists(fs::symlink_status(target, ec))) break;
    target = folder / timestamped_file_name(name);
  }
  fs::copy_file(src, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("拷贝文件失败: {}", ec.message()));
  return CopiedFile{target.string(), size, name};
}

// Runs the text checks first and asks the file system only about paths that pass. The path is not
// trimmed, so the answer repeats the asked text exactly.
std::optional<LocalFileInfo> regular_file_info(std::string_view raw) {
  // A NUL would end the path early for the system calls below, naming another file.
  if (raw.empty() || raw.find('\0') != std::string_view::npos || !common::is_valid_utf8(raw)) return std::nullopt;
  const fs::path path{std::string(raw)};
  if (!path.is_absolute()) return std::nullopt;
  auto name = last_component(raw);
  if (!name) return std::nullopt;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  // The file can vanish after the status call, so the size needs its own error check.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return LocalFileInfo{std::string(raw), std::string(*name), static_cast<std::uint64_t>(size)};
}

// The answers are views of string literals, so they stay valid after the picture's bytes are gone.
std::string_view sniff_image_extension(std::string_view b) {
  auto starts = [&](std::string_view sig, size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return "jpg";
  if (b.size() >= 4) {
    if (starts("\x89PNG")) return "png";
    if (starts("GIF8")) return "gif";
  }
  // Bytes 4 to 7 of a RIFF file hold a length and vary, so only the tags at 0 and 8 are compared.
  if (b.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "webp";
  return "";
}

// For "jpg", "a.JPEG" stays as it is, "a.png" and "a" become "a.jpg", and an empty name becomes
// "image.jpg".
std::string download_file_name(std::string_view suggested_name, std::string_view detected) {
  if (detected.empty()) return std::string(suggested_name);
  auto last = last_component(suggested_name);
  if (last) {
    auto [stem, ext] = split_extension(*last);
    if (ext) {
      std::string folded = ascii_lower(*ext);
      if (folded == "jpeg") folded = "jpg";
      if (folded == detected) return std::string(suggested_name);
    }
    return fmt::format("{}.{}", stem, detected);
  }
  return fmt::format("image.{}", detected);
}

// The strings are taken by value because the coroutine is suspended during the request and needs
// its own copies.
common::Task<common::Result<std::string>> download_to_local(std::string url, std::string suggested_name) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) co_return fail("只允许下载 http/https 图片");
  auto client = common::http_client();
  if (!client) co_return fail(client.error());
  common::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::seconds(120);
  auto response = co_await common::send_async(**client, request);
  if (!response) co_return fail(common::describe_request_error(response.error(), "中转站"));
  // An error page is not a picture: saving it would hand the user a broken image as a success.
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("下载失败: 服务器返回 HTTP {}", response->status));
  }
  const std::string name = download_file_name(suggested_name, sniff_image_extension(response->body));
  co_return save_local_bytes(name, response->body, std::string("outputs"));
}

namespace {

common::Task<bridge::Answer> download_answer(std::string url, std::string suggested_name) {
  auto path = co_await download_to_local(std::move(url), std::move(suggested_name));
  if (!path) co_return std::unexpected(path.error());
  co_return json::value(*path);
}

}  // namespace

void register_data_file_commands(bridge::CommandTable& table) {
  using bridge::Answer;
  using bridge::Args;
  table.add_sync("save_local_file", {"new-app-files"}, [](const Args& a) -> Answer {
    Q_TRY(name, a.str("suggestedName"));
    Q_TRY(contents, a.str("contentsBase64"));
    Q_TRY(sub, a.opt_str("subdirectory"));
    Q_TRY(path, save_local_file(name, contents, sub));
    return json::value(path);
  });
  table.add_sync("copy_into_app_data", {"new-app-files"}, [](const Args& a) -> Answer {
    Q_TRY(src, a.str("src"));
    Q_TRY(sub, a.str("subdirectory"));
    Q_TRY(max, a.opt_u64("maxBytes"));
    Q_TRY(copied, copy_into_app_data(src, sub, max));
    json::object out;
    out.emplace("path", copied.path);
    out.emplace("size", copied.size);
    out.emplace("name", copied.name);
    return out;
  });
  // Files named by path from outside the program (dropped from a file manager): which are regular
  // files, with their names and sizes, in the order asked; null for each that is not one.
  table.add_async("local_files_info", [](const Args& a) -> Answer {
    constexpr std::size_t kMaxPaths = 1000;
    Q_TRY(paths, a.strings("paths"));
    // Refuses the whole request before looking at any file; exactly 1000 paths are still accepted.
    if (paths.size() > kMaxPaths) return fail(fmt::format("一次最多 {} 个文件", kMaxPaths));
    json::array out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
      auto info = regular_file_info(path);
      if (!info) {
        out.emplace_back(nullptr);
        continue;
      }
      json::object o;
      o.emplace("path", std::move(info->path));
      o.emplace("name", std::move(info->name));
      o.emplace("size", info->size);
      out.emplace_back(std::move(o));
    }
    return out;
  });
  // This handler returns no Answer, so argument errors go to `reply` by hand. The reply is used
  // once: for the first bad argument, or moved along with the task, which owns both strings.
  table.add_async_raw("download_to_local", [](Args a, bridge::Reply reply) {
    auto url = a.str("url");
    if (!url) return reply(std::unexpected(url.error()));
    auto name = a.str("suggestedName");
    if (!name) return reply(std::unexpected(name.error()));
    bridge::answer_with_task(download_answer(std::move(*url), std::move(*name)), std::move(reply));
  });
  register_image_overwrite(table);
  register_webp(table);
}

}  // namespace files
