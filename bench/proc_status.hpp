#pragma once
// Memory figures of this process from /proc/self/status, for the benchmarks' peak-memory counters.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A field such as "VmRSS:" or "VmHWM:" in KiB; 0 when it is missing.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Restarts the peak (VmHWM) at the current size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
