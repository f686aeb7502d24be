#include "common/os_error.hpp"

#include <fmt/format.h>

namespace common {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace common
