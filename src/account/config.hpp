#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trusted_time/trusted_time.hpp"

namespace platform { class CredentialStore; }

namespace account {

// Everything the account and the product-service features take from outside the program: the
// service's address, the trusted clock's sources, time-outs and clocks, where the machine identity
// is read, and the credential store. The program runs with production_config(); tests build their own.
struct Config {
  // The build-time origin of the product's web service, as set (readers trim it); empty: local mode.
  std::string service_base_url;
  trusted_time::ClockConfig clock;
  // Tried in order; the first readable, non-blank one is the machine identity.
  std::vector<std::filesystem::path> machine_id_paths;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::chrono::milliseconds session_touch_timeout{8000};
  // The shortest interval between two session touches that reach the service.
  std::uint64_t session_touch_interval_ms = 21600000;
  // The whole-exchange time-out of template market requests; none: the shared client's own.
  std::optional<std::chrono::milliseconds> market_timeout;
};

// The program's values: the build setting, the production clock, /etc/machine-id then
// /var/lib/dbus/machine-id, the system's credential store.
Config production_config();

// What the account keeps in memory for the life of the process, with its configuration: the
// trusted clock (and its cached reading), the lock every load-modify-write of account.json holds,
// and the time of the last decisive session touch.
class Context {
 public:
  explicit Context(Config config);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Config& config() const { return config_; }
  const trusted_time::TrustedClock& clock() const { return clock_; }
  std::mutex& file_lock() const { return file_lock_; }

  std::optional<std::uint64_t> last_touch() const;
  void record_touch(std::uint64_t now_ms) const;

 private:
  Config config_;
  trusted_time::TrustedClock clock_;
  mutable std::mutex file_lock_;
  mutable std::mutex touch_lock_;
  mutable std::optional<std::uint64_t> last_touch_;
};

// The process-wide context, built from production_config() on first use.
std::shared_ptr<const Context> context();
// Replaces the process-wide context (tests); nullptr goes back to the production one.
void set_context(std::shared_ptr<const Context> next);

// The trusted current time of the process-wide context.
trusted_time::TrustedTime trusted_now();

}  // namespace account
