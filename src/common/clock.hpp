#pragma once
#include <chrono>
#include <cstdint>

namespace common {

// The wall-clock time in Unix milliseconds (any fraction of a millisecond dropped); 0 for a clock
// set before 1970.
std::int64_t now_ms();
std::int64_t unix_ms_of(std::chrono::system_clock::time_point t);

}  // namespace common
