/*
 * Appends one line of text to a log file. The line is built and masked before the file is touched,
 * and each call opens and closes its own descriptor, so callers share no handle or other state. A
 * failure comes back as a value.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "common/data_dir.hpp"
#include "common/mask.hpp"

namespace common {

std::string format_log_record(std::chrono::system_clock::time_point when, std::string_view level,
                              std::string_view message) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  return fmt::format("{} [{}] {}\n", secs, level, mask_secrets(message));
}

Status append_log(std::string_view level, std::string_view message,
                  std::chrono::system_clock::time_point when) {
  const std::string record = format_log_record(when, level, message);
  Q_TRY(dir, app_data_dir());
  std::error_code ec;
  // Runs on every call: a directory that already exists leaves `ec` clear.
  std::filesystem::create_directories(dir / "logs", ec);
  if (ec) return fail(fmt::format("无法创建日志目录: {}", ec.message()));
  // O_APPEND makes each record one atomic append, so writers on several threads need no lock.
  const auto path = dir / "logs" / "app.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("打开日志失败: {}", std::strerror(errno)));
  size_t done = 0;
  while (done < record.size()) {
    // A write may take only part of the record. If 60 of 100 bytes go out, `done` is 60 and the
    // next turn sends the other 40.
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("写入日志失败: {}", std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace common
