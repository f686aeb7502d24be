/*
 * Supplies the time in milliseconds from a replaceable clock, falling back to the system one, and
 * holds the shared wait times.
 */
#include "lan/clock.hpp"

#include <memory>
#include <mutex>

#include "common/clock.hpp"

namespace lan {
namespace {
std::mutex g_lock;
std::shared_ptr<std::function<std::uint64_t()>> g_clock;
Timings g_timings;
}  // namespace

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) { return static_cast<std::uint64_t>(common::unix_ms_of(t)); }

std::uint64_t now_ms() {
  std::shared_ptr<std::function<std::uint64_t()>> clock;
  {
    std::lock_guard l(g_lock);
    clock = g_clock;
  }
  // Called after the lock is released, so the installed function may itself call set_clock without
  // deadlock.
  if (clock) return (*clock)();
  return static_cast<std::uint64_t>(common::now_ms());
}

void set_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard l(g_lock);
  g_clock = clock ? std::make_shared<std::function<std::uint64_t()>>(std::move(clock)) : nullptr;
}

Timings& timings() { return g_timings; }

}  // namespace lan
