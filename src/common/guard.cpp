#include "common/guard.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace common {

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_exception(std::string_view where, const std::exception_ptr& e) noexcept {
  try {
    (void)append_log("error", fmt::format("{} 异常结束: {}", where, exception_text(e)));
  } catch (...) {
    // Nothing is left to tell: the log itself could not be written.
  }
}

}  // namespace common
