/*
 * Turns system error numbers into text and reads a file in blocks through one descriptor,
 * reporting open and read failures in that same text form.
 */
#include "common/os_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace common {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// Only the number is used; the category of `ec` is dropped and the system category supplies the
// words.
std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::expected<std::string, std::string> read_file_with_os_error(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    // Zero bytes mean end of file, so an empty file gives an empty string, not an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace common
