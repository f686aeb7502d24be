#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace common {

// The system's text for an error number in the platform's usual form:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Reads a whole file; a failure answers os_error_text of the system's error.
std::expected<std::string, std::string> read_file_with_os_error(const std::filesystem::path& path);

}  // namespace common
