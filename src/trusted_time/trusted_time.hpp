#pragma once
#include "common/task.hpp"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trusted_time {

// One reading of the trusted clock. Callers use only `now_ms`.
struct TrustedTime {
  std::optional<std::string> source;  // host (and port) of the server that answered; none for the local clock
  std::string mode;                   // "online" or "local"
  std::uint64_t now_ms = 0;           // Unix milliseconds
};

// Where the clock takes its time from, and how it measures time between readings.
struct ClockConfig {
  // The user's relay channel address, raw as stored ("" when there is none or it cannot be read).
  std::function<std::string()> channel_base_url;
  // Well-known https sites that always send a Date header, tried in this order after the channel.
  std::vector<std::string> sites;
  // Limit of one probe, the whole HEAD exchange included.
  std::chrono::milliseconds probe_timeout{5000};
  // A reading stays good this long (measured on the monotonic clock).
  std::chrono::milliseconds cache_lifetime{600000};
  std::function<std::chrono::system_clock::time_point()> system_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

// The program's values: the channel of channel.json, five public sites, 5 s, 600 s, the real clocks.
ClockConfig production_clock_config();

// The server time of HTTP answers, cached against the monotonic clock and falling back to the
// computer's clock. One reading is kept; the lock is held only to read or replace it, never
// across a request, so overlapping calls with a stale reading each probe on their own.
class TrustedClock {
 public:
  explicit TrustedClock(ClockConfig config);
  TrustedClock(const TrustedClock&) = delete;
  TrustedClock& operator=(const TrustedClock&) = delete;

  // Never fails: every failing source leads to the next one and finally to the local clock. The
  // probes wait without holding a thread.
  common::Task<TrustedTime> now_async() const;
  // The same, waiting on the calling thread (never a worker of the run time).
  TrustedTime now() const;

  const ClockConfig& config() const { return config_; }

 private:
  struct Reading {
    std::string source;
    std::uint64_t now_ms = 0;
    std::chrono::steady_clock::time_point stored_at;
  };
  ClockConfig config_;
  mutable std::mutex lock_;
  mutable std::optional<Reading> cache_;
};

// The addresses a reading tries, in order: the channel's address when it is https (trimmed, without
// trailing "/", path kept), then the configured sites.
std::vector<std::string> clock_sources(const ClockConfig& config);

// Parses an HTTP-date (IMF-fixdate, RFC 850 or asctime form, surrounding blanks allowed) into Unix
// seconds. Names must be capitalised exactly, the weekday must be the date's own, and the date
// must exist within 1970-9999.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The host (and port) of an address: the scheme removed, cut at the first "/".
std::string source_of(std::string_view url);

// Unix milliseconds of a system time; a time before 1970 gives 0.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace trusted_time
