#include "account/config.hpp"

#include <cstdlib>
#include <string_view>

#include "app/settings.hpp"
#include "platform/credentials.hpp"
#include "relay/channels.hpp"

namespace account {

namespace {

// A test build may point the trusted clock at fakes on 127.0.0.1 (QUILLOMER_TEST_CLOCK_SITES, a
// comma-separated list), as it may the service address; a release build always asks the real sites.
void apply_test_overrides([[maybe_unused]] Config& c) {
#ifdef QUILLOMER_TESTING
  if (const char* sites = std::getenv("QUILLOMER_TEST_CLOCK_SITES")) {
    c.clock.sites.clear();
    std::string_view rest = sites;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (!one.empty()) c.clock.sites.emplace_back(one);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
#endif
}

}  // namespace

Config production_config() {
  Config c;
  c.service_base_url = app::service_base_url();
  c.clock = trusted_time::production_clock_config();
  // The relay channel's address is read afresh at every probe: the user may change it any time.
  c.clock.channel_base_url = [] {
    auto channel = relay::load_channel_config();
    return channel ? channel->base_url : std::string();
  };
  c.machine_id_paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  c.credentials = platform::credential_store();
  apply_test_overrides(c);
  return c;
}

Context::Context(Config config) : config_(std::move(config)), clock_(config_.clock) {}

std::optional<std::uint64_t> Context::last_touch() const {
  std::lock_guard g(touch_lock_);
  return last_touch_;
}

void Context::record_touch(std::uint64_t now_ms) const {
  std::lock_guard g(touch_lock_);
  last_touch_ = now_ms;
}

namespace {
std::mutex g_slot_lock;
std::shared_ptr<const Context> g_slot;
}  // namespace

std::shared_ptr<const Context> context() {
  std::lock_guard g(g_slot_lock);
  if (!g_slot) g_slot = std::make_shared<const Context>(production_config());
  return g_slot;
}

void set_context(std::shared_ptr<const Context> next) {
  std::lock_guard g(g_slot_lock);
  g_slot = std::move(next);
}

trusted_time::TrustedTime trusted_now() { return context()->clock().now(); }

}  // namespace account
