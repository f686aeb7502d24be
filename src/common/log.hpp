#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// One log record: "<unix seconds> [<level>] <masked message>\n" (a time before 1970 counts as 0).
std::string format_log_record(std::chrono::system_clock::time_point when, std::string_view level,
                              std::string_view message);

// Appends one record to logs/app.log in the data directory. The message is masked first.
Status append_log(std::string_view level, std::string_view message,
                  std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace common
