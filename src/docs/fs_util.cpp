/*
 * Thin wrappers over POSIX file calls that report failures as errno values, which os_text turns
 * into words. Reads and writes loop until all bytes are through, and flushing by path ignores
 * failures. The containment test works on path components alone and relies on both paths having
 * been made canonical first.
 */
#include "docs/fs_util.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace docs {
namespace fs = std::filesystem;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

std::expected<std::string, int> read_file_errno(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the end of the file, so one that
  // grows meanwhile, or reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A folder opens without error under O_RDONLY and fails only here, with EISDIR.
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

common::Result<std::string> read_whole_file(const fs::path& path) {
  auto read = read_file_errno(path);
  if (!read) return common::fail(os_text(read.error()));
  return std::move(*read);
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked; the next round starts after those it took.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int write_whole_file(const fs::path& path, std::string_view bytes, bool sync_to_disk) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  // Skipped after a failed write, so the first errno is the one returned.
  if (!err && sync_to_disk && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  return err;
}

void sync_path(const fs::path& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<fs::path, int> canonical_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  // Given a null buffer, realpath allocates the result, which must be freed. It resolves existing
  // paths only, so a missing file fails with ENOENT.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool is_within(const fs::path& path, const fs::path& dir) {
  // Canonical paths carry no trailing separator, so the components compare one to one.
  auto p = path.begin();
  for (const auto& d : dir) {
    // Comparing components rather than text keeps "/data2/x" out of "/data", although one string
    // begins with the other. "/data/x" matches both components of "/data" and is inside.
    if (p == path.end() || *p != d) return false;
    ++p;
  }
  return true;
}

}  // namespace docs
