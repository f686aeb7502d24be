/*
 * Turns system clock time points into whole milliseconds since the Unix epoch, clamping earlier
 * times to 0.
 */
#include "common/clock.hpp"

namespace common {

std::int64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace common
