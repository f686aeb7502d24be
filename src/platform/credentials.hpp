#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace platform {

// The service name every credential of the program is filed under; entries are told apart by
// their account name ("custom-default", "deepseek", "webhook:{id}:secret", "device-fallback").
inline constexpr std::string_view kCredentialService = "quillomer";

// Generic credentials (service + account -> secret text) in the system's secret store.
// Every error is the store's own text; callers put their own prefix in front of it.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Reaches the store itself; fails when there is none (no Secret Service on the session bus).
  virtual common::Status open() = 0;
  // The stored secret, or nothing when the entry does not exist.
  virtual common::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual common::Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the entry; answers whether there was one.
  virtual common::Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (gnome-keyring, KWallet, KeePassXC ...) through libsecret. Items carry the
// attributes "service" and "account" and are labelled "{account}.{service}".
std::shared_ptr<CredentialStore> make_secret_service_store();

// A store in memory, for tests. `fail_open` makes open() fail with that text, as a machine
// without a Secret Service does.
class MemoryCredentialStore final : public CredentialStore {
 public:
  common::Status open() override;
  common::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  common::Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  common::Result<bool> remove(std::string_view service, std::string_view account) override;

  void fail_open(std::optional<std::string> text);
  // Makes every get() fail with this text (a locked or broken entry).
  void fail_reads(std::optional<std::string> text);
  // Makes every set() fail with this text.
  void fail_writes(std::optional<std::string> text);

 private:
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> open_error_, read_error_, write_error_;
};

// The process-wide store: the Secret Service unless a test installed another one.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the process-wide store (tests); nullptr restores the Secret Service.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Whether a Secret Service currently owns its name on the session bus. Asks the bus only: it
// never starts a service by activation (which could put up an unlock prompt).
bool secret_service_running();

}  // namespace platform
