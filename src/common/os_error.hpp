#pragma once
#include <string>
#include <system_error>

namespace common {

// The system's text for an error number in the platform's usual form:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace common
