/*
 * Replaces a file's content by staging it in a sibling temporary file, holding one mutex from the
 * ticket check through the rename so saves on one object land one at a time.
 */
#include "lan/safe_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <system_error>
#include <unistd.h>

#include "common/os_error.hpp"
#include "docs/fs_util.hpp"

namespace lan {
namespace fs = std::filesystem;

namespace {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write of 4096 out of 10000 bytes leaves 5904 for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

common::Status OrderedDocument::write(const fs::path& target, std::string_view bytes, std::uint64_t ticket,
                                      unsigned mode) {
  std::lock_guard l(write_lock_);
  // A dropped save still reports success; an equal ticket is written again.
  if (ticket < written_) return {};  // a newer copy is already in place
  // Staying in the target's directory keeps the rename within one filesystem, where it is atomic.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + unique_suffix() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return common::fail(prefix_ + common::os_error_text(errno));
  int err = write_all(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = errno;
  // Runs even after a failure so the descriptor is released, while the first error is kept.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return common::fail(prefix_ + common::os_error_text(err));
  }
  docs::sync_path(target.parent_path());
  // Advanced only after the rename, so a failed save does not block older tickets.
  written_ = ticket;
  return {};
}

}  // namespace lan
