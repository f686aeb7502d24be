#include "lan/clock.hpp"

#include <memory>
#include <mutex>

namespace lan {
namespace {
std::mutex g_lock;
std::shared_ptr<std::function<std::uint64_t()>> g_clock;
Timings g_timings;
}  // namespace

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
  std::shared_ptr<std::function<std::uint64_t()>> clock;
  {
    std::lock_guard l(g_lock);
    clock = g_clock;
  }
  if (clock) return (*clock)();
  return unix_ms(std::chrono::system_clock::now());
}

void set_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard l(g_lock);
  g_clock = clock ? std::make_shared<std::function<std::uint64_t()>>(std::move(clock)) : nullptr;
}

Timings& timings() { return g_timings; }

}  // namespace lan
