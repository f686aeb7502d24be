#pragma once
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "account/config.hpp"
#include "fakes/product_service.hpp"
#include "platform/credentials.hpp"
#include "support/temp_home.hpp"

namespace accounttest {

// Sun, 06 Nov 1994 08:49:37 GMT, the fake service's default Date: the trusted "now" of these tests.
inline constexpr std::uint64_t kFakeNowMs = 784111777000ULL;

// A private data directory, a fake product service, an in-memory credential store and a machine
// id file, wired into an account context the way the program wires the real ones.
class AccountTest : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    store = std::make_shared<platform::MemoryCredentialStore>();
    machine_id = root() / "machine-id";
    std::ofstream(machine_id) << "0123456789abcdef0123456789abcdef\n";
  }

  account::Config config(std::string base_url) {
    account::Config c;
    c.service_base_url = std::move(base_url);
    c.clock.channel_base_url = [] { return std::string(); };
    c.clock.sites = {service.base_url()};
    c.clock.probe_timeout = std::chrono::seconds(2);
    c.clock.system_now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)); };
    c.clock.monotonic_now = [] { return std::chrono::steady_clock::time_point(); };  // readings stay fresh
    c.machine_id_paths = {machine_id};
    c.credentials = store;
    c.session_touch_timeout = std::chrono::seconds(2);
    return c;
  }
  // Against the fake service.
  std::shared_ptr<account::Context> remote() { return std::make_shared<account::Context>(config(service.base_url())); }
  // Without a service address; the clock still asks the fake, so nothing reaches outside.
  std::shared_ptr<account::Context> local() { return std::make_shared<account::Context>(config("")); }

  std::filesystem::path account_path() const { return data_dir() / "account.json"; }
  void write_account(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(account_path(), std::ios::binary) << text;
  }
  std::string read_account() const {
    std::ifstream in(account_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::optional<std::string> stored_token() {
    auto r = store->get(platform::kCredentialService, "account-session");
    return r ? *r : std::nullopt;
  }

  fakes::ProductService service;
  std::shared_ptr<platform::MemoryCredentialStore> store;
  std::filesystem::path machine_id;
};

}  // namespace accounttest
