// Folder and file operations, import, text reading and reveal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <system_error>

#include "common/base64.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "library/bodies.hpp"
#include "library/library.hpp"
#include "library/state.hpp"
#include "platform/open.hpp"

namespace library {

namespace json = boost::json;
using common::fail;

namespace {

// 50 × 1024 × 1024 bytes. It bounds imported data, imported files and text files before decoding.
constexpr std::uint64_t kSizeLimit = 52'428'800;
// Counted in Unicode characters after decoding, not in bytes.
constexpr size_t kTextLimit = 200'000;

bool blank(std::string_view s) { return common::trim_unicode_space(s).empty(); }

// Callers run this after the change on disk went through, so a failed rename leaves the favourites
// alone. The lock covers load, rewrite and write, so another thread's change is not lost between
// them.
Status save_favorites_change(std::string_view old, const std::optional<std::string>& replacement) {
  auto held = hold_library_config();
  Q_TRY(config, load_library_config());
  config.favorites = rewrite_favorites(config.favorites, old, replacement);
  apply_favorites_version(config);
  return write_library_config(config);
}

// Describes a file or folder that was just created. It must exist by now, since canonical fails on
// a missing path.
Answer entry_answer(const fs::path& root, const fs::path& created) {
  std::error_code ec;
  fs::path canonical = fs::canonical(created, ec);
  if (ec) return fail(common::os_error_text(ec));
  Q_TRY(entry, library_entry_meta(root, canonical));
  return entry_json(entry);
}

// A negative number means there is nothing to close, so the -1 of a failed open can be stored here
// before it is checked.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file to read without following it into a FIFO's wait; answers the descriptor of a
// regular file, or -1 with `refused` set when it is anything else.
int open_regular(const fs::path& p, bool& refused, int& err) {
  refused = false;
  // Opening a FIFO for reading blocks until a writer appears; O_NONBLOCK makes the open return at
  // once, and the type check below then turns it away.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  // The type is asked of the open descriptor and not of the path, so the answer holds for the very
  // file that will be read even if the path changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = errno;
    refused = true;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One write may take only part of the data, so the written front is cut off and the rest is tried
// again. An interrupted call is repeated; err is set only when false is returned.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates the target new (never through a link, never over anything) and fills it by `fill`;
// a failure removes what was written, so a retry finds the name free.
template <class Fill>
Status create_new_file(const fs::path& target, Fill&& fill) {
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) {
    // Callers test the name beforehand, but it can be taken in between. O_EXCL notices that at
    // creation, and the user sees the same message as for the earlier test.
    if (errno == EEXIST || errno == ELOOP) return fail(kSameName);
    return fail(common::os_error_text(errno));
  }
  Status filled = fill(out.fd);
  if (filled && ::close(out.fd) != 0) filled = fail(common::os_error_text(errno));
  out.fd = -1;
  if (!filled) ::unlink(target.c_str());
  return filled;
}

}  // namespace

Answer mkdir_command(const std::string& relative, const std::string& name_arg) {
  Q_TRY(state, library_root_or_err());
  Q_TRY(name, check_name(name_arg));
  Q_TRY(folder, library_join_relative(state.root, relative));
  if (!is_folder(folder)) return fail("文件夹不存在");
  const fs::path target = folder / name;
  // lstat: a dangling link here must not let mkdir create its target somewhere else.
  Q_CHECK(name_free(target));
  // If something takes the name after the check, mkdir fails and replaces nothing.
  if (::mkdir(target.c_str(), 0777) != 0) return fail(common::os_error_text(errno));
  return entry_answer(state.root, target);
}

Answer rename_command(const std::string& relative, const std::string& name_arg) {
  Q_TRY(state, library_root_or_err());
  if (blank(relative)) return fail("不能改素材库根目录的名字");
  Q_TRY(path, library_join_relative(state.root, relative));
  Q_TRY(name, check_name(name_arg));
  // When the name on disk already matches, the rename is skipped; otherwise name_free would find
  // the entry itself and report the name as taken.
  if (lossy_utf8(path.filename().native()) != name) {
    const fs::path parent = path.parent_path();
    if (path == state.root || !is_folder(parent) || !is_inside(parent, state.root)) return fail("不能改素材库根目录的名字");
    const fs::path target = parent / name;
    Q_CHECK(name_free(target));
    if (::rename(path.c_str(), target.c_str()) != 0) return fail(common::os_error_text(errno));
  }
  const std::string old = normalize_relative(relative);
  const auto slash = old.rfind('/');
  // Only the last step changes: "a/b.txt" renamed to "c.txt" gives "a/c.txt", and a top-level
  // "b.txt" gives just "c.txt".
  const std::string renamed = slash == std::string::npos ? name : old.substr(0, slash) + "/" + name;
  if (renamed == old) return json::value(nullptr);
  Q_CHECK(save_favorites_change(old, renamed));
  return json::value(nullptr);
}

Answer move_command(const std::string& relative, const std::string& dest) {
  Q_TRY(state, library_root_or_err());
  if (blank(relative)) return fail("不能移动素材库根目录");
  Q_TRY(source, library_join_relative(state.root, relative));
  Q_TRY(destination, library_join_relative(state.root, dest));
  if (!is_folder(destination)) return fail("目标文件夹不存在");
  // Covers the folder itself and everything below it: /m/a can go neither into /m/a nor into
  // /m/a/b.
  if (is_folder(source) && is_inside(destination, source)) return fail("不能移到自己里面");
  if (!source.has_filename()) return fail("名字不能为空");
  const fs::path target = destination / source.filename();
  std::error_code ec;
  // Moving an entry into the folder that already holds it counts as success. Without this case
  // name_free would refuse, because the entry occupies its own target name.
  const bool already_there = stat_follow(target) && fs::canonical(target, ec) == source && !ec;
  if (!already_there) {
    Q_CHECK(name_free(target));
    if (::rename(source.c_str(), target.c_str()) != 0) return fail(common::os_error_text(errno));
  }
  const std::string old = normalize_relative(relative);
  const auto slash = old.rfind('/');
  const std::string name = slash == std::string::npos ? old : old.substr(slash + 1);
  const std::string d = normalize_relative(dest);
  // Moving "x/a.txt" to "y" gives "y/a.txt"; an empty destination is the library root and gives
  // "a.txt".
  const std::string moved = d.empty() ? name : d + "/" + name;
  if (moved != old) Q_CHECK(save_favorites_change(old, moved));
  return json::value(nullptr);
}

Answer delete_command(const std::string& relative) {
  Q_TRY(state, library_root_or_err());
  if (blank(relative)) return fail("不能删除素材库根目录");
  Q_TRY(path, library_join_relative(state.root, relative));
  // Text such as "." is not blank but still resolves to the root, so the resolved path is compared
  // as well.
  if (!is_inside(path, state.root) || path == state.root) return fail("不能删除素材库根目录");
  // When nothing is found at the path, the removal is skipped but the favourites and the
  // remembered folder are still cleaned, so deleting something already gone succeeds.
  if (auto st = stat_follow(path)) {
    if (S_ISDIR(st->st_mode)) {
      // Links met on the way are removed as links; what they point to stays.
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) return fail(common::os_error_text(ec));
    } else if (S_ISREG(st->st_mode)) {
      if (::unlink(path.c_str()) != 0) return fail(common::os_error_text(errno));
    } else {
      return fail("无法删除");
    }
  }
  const std::string n = normalize_relative(relative);
  Q_CHECK(save_favorites_change(n, std::nullopt));
  const std::string& last = state.last_relative;
  // The slash keeps neighbours apart: deleting "a" forgets "a" and "a/b" but not "ab".
  if (!last.empty() && (last == n || last.starts_with(n + "/"))) {
    auto held = hold_library_config();
    // Loaded afresh because save_favorites_change has just rewritten the document; saving an older
    // copy would bring the deleted favourites back.
    Q_TRY(config, load_library_config());
    config.last_relative.reset();
    if (!config.favorites.empty()) config.version = 2;
    Q_CHECK(write_library_config(config));
  }
  return json::value(nullptr);
}

// Takes the content either as base64 with a file name or from a path on disk. Non-blank base64
// wins when both are given, and src_path is then ignored.
Answer import_command(const std::string& relative, const std::optional<std::string>& file_name,
                      const std::optional<std::string>& bytes_base64, const std::optional<std::string>& src_path) {
  Q_TRY(state, library_root_or_err());
  fs::path target;
  if (bytes_base64 && !blank(*bytes_base64)) {
    auto bytes = common::base64_decode(*bytes_base64);
    if (!bytes) return fail("文件数据不是合法的 base64");
    // The limit applies to the decoded bytes; the base64 text is about a third longer.
    if (bytes->size() > kSizeLimit) return fail("超过 50MB");
    Q_TRY(name, check_name(file_name.value_or("")));
    Q_TRY(folder, library_join_relative(state.root, relative));
    if (!is_folder(folder)) return fail("文件夹不存在");
    target = folder / name;
    Q_CHECK(name_free(target));
    Q_CHECK(create_new_file(target, [&](int fd) -> Status {
      int err = 0;
      if (!write_all(fd, *bytes, err)) return fail(common::os_error_text(err));
      return {};
    }));
    return entry_answer(state.root, target);
  }

  if (!src_path || blank(*src_path)) return fail("没有可导入的文件");
  const fs::path source(std::string(common::trim_unicode_space(*src_path)));
  auto st = stat_follow(source);
  // Only a regular file: a FIFO would hang the command and a device such as /dev/zero never ends.
  if (!st || !S_ISREG(st->st_mode)) return fail("源不是普通文件");
  std::error_code ec;
  if (fs::path resolved = fs::canonical(source, ec); ec || resolved.empty()) return fail(common::os_error_text(ec));
  // An early refusal by the measured size, before anything is opened or created; the copy loop
  // counts again.
  if (static_cast<std::uint64_t>(st->st_size) > kSizeLimit) return fail("超过 50MB");
  if (!source.has_filename()) return fail("名字不能为空");
  Q_TRY(name, check_name(lossy_utf8(source.filename().native())));
  Q_TRY(folder, library_join_relative(state.root, relative));
  if (!is_folder(folder)) return fail("文件夹不存在");
  target = folder / name;
  Q_CHECK(name_free(target));

  bool refused = false;
  int err = 0;
  // The source is opened before the target is created, so a source that cannot be read leaves no
  // empty file in the library.
  Fd in{open_regular(source, refused, err)};
  if (refused) return fail("源不是普通文件");
  if (in.fd < 0) return fail(common::os_error_text(err));
  Q_CHECK(create_new_file(target, [&](int out) -> Status {
    // Copies in pieces of 1 MiB, so memory use does not grow with the file. An error returned from
    // this loop makes create_new_file remove the partial target.
    std::string buf(1 << 20, '\0');
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(common::os_error_text(errno));
      }
      if (n == 0) return {};
      total += static_cast<std::uint64_t>(n);
      if (total > kSizeLimit) return fail("超过 50MB");  // grew since it was measured
      int werr = 0;
      if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)), werr)) return fail(common::os_error_text(werr));
    }
  }));
  return entry_answer(state.root, target);
}

Answer read_text_command(const std::string& relative) {
  Q_TRY(state, library_root_or_err());
  Q_TRY(path, library_join_relative(state.root, relative));
  auto st = stat_follow(path);
  if (!st || !S_ISREG(st->st_mode)) return fail("不是文件");
  // The extension alone decides what counts as text; the content is not inspected.
  if (kind_by_extension(lossy_utf8(path.filename().native())) != "text") return fail("不是文本");
  if (static_cast<std::uint64_t>(st->st_size) > kSizeLimit) return fail("超过 50MB");
  bool refused = false;
  int err = 0;
  Fd in{open_regular(path, refused, err)};
  if (refused) return fail("不是文件");
  if (in.fd < 0) return fail(common::os_error_text(err));
  std::string bytes;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    // The file may have grown since stat, so the bytes actually read are held to the limit too.
    if (bytes.size() > kSizeLimit) return fail("超过 50MB");
  }
  // A JSON string has to be UTF-8, so bytes that are not become U+FFFD instead of failing the
  // read.
  std::string text = lossy_utf8(bytes);
  size_t scalars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. A character of one byte,
  // one of two and one of three make 6 bytes but 3 scalars.
  for (unsigned char c : text) scalars += (c & 0xC0) != 0x80;
  if (scalars > kTextLimit) return fail("文本太长");
  return json::value(json::string(text));
}

Answer reveal_command(const std::string& relative) {
  Q_TRY(state, library_root_or_err());
  Q_TRY(path, library_join_relative(state.root, relative));
  auto st = stat_follow(path);
  if (!st) return fail("文件不存在");
  // A regular file is shown through reveal_file, while a folder is itself opened.
  auto opened = S_ISREG(st->st_mode) ? platform::reveal_file(path) : platform::open_folder(path);
  if (!opened) return fail("无法打开文件夹: " + opened.error());
  return json::value(nullptr);
}

}  // namespace library
