/*
 * Keeps secrets under a service and account pair, either in the desktop's Secret Service through
 * libsecret or in a map in memory. Callers obtain the process-wide store from credential_store(),
 * which creates the libsecret one on first use unless another was installed. Each libsecret
 * operation takes the store's lock, connects, builds the attribute table, makes one blocking call
 * and releases what it obtained before it returns. GLib errors are turned into text and freed on
 * the way out. A separate bus query tells whether a Secret Service is running without going
 * through a store.
 */
#include "platform/credentials.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace platform {
namespace {

// The schema is static, so every call returns the same pointer. With SECRET_SCHEMA_NONE the schema
// name takes part in matching, so renaming it would make items stored earlier impossible to find.
// The entry with the null name ends the attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.quillomer.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error, a null message and an empty message all give the fallback. The text is copied before the
// free because the message belongs to the error.
std::string take_error(GError* error, const char* fallback) {
  std::string text = (error && error->message && *error->message) ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The item's attributes; the strings stay owned by the caller.
struct Attributes {
  // Owned copies give the NUL-terminated strings that g_str_hash and g_str_equal need, which a
  // string_view does not promise. The table stores pointers into them, so they must stay unchanged
  // while it is in use.
  std::string service, account;
  GHashTable* table;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    // Created without destroy functions: dropping the table frees neither the literal keys nor the
    // member strings.
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  // A copied object would share the table pointer, release it twice and leave the table pointing
  // into the other object's strings.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

class SecretServiceStore final : public CredentialStore {
 public:
  common::Status open() override {
    std::lock_guard guard(lock_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // Only reachability matters here, so the reference that connect() handed over is given back at
    // once.
    g_object_unref(*service);
    return {};
  }

  common::Result<std::optional<std::string>> get(std::string_view service_name, std::string_view account) override {
    std::lock_guard guard(lock_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attributes(service_name, account);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(*service, credential_schema(), attributes.table, nullptr, &error);
    // Released before the outcome is examined, so the error, not-found and success paths need no
    // release of their own.
    g_object_unref(*service);
    if (error) return std::unexpected(take_error(error, "读取凭据失败"));
    // No value and no error means that no item matched, which is a normal answer and not a
    // failure.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so NUL bytes inside the secret survive. The copy must come before the
    // unref, because the bytes belong to the value.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  common::Status set(std::string_view service_name, std::string_view account, std::string_view secret) override {
    std::lock_guard guard(lock_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attributes(service_name, account);
    // The label mirrors the target name other systems give such an entry: "{account}.{service}".
    std::string label = attributes.account + "." + attributes.service;
    // The explicit length is needed because the string_view may lack a terminating NUL; libsecret
    // makes its own copy of the bytes.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // An item with the same attributes in the default collection is replaced, so saving a key
    // twice leaves one entry.
    gboolean ok = secret_service_store_sync(*service, credential_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(*service);
    if (!ok || error) return std::unexpected(take_error(error, "写入凭据失败"));
    return {};
  }

  common::Result<bool> remove(std::string_view service_name, std::string_view account) override {
    std::lock_guard guard(lock_);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attributes(service_name, account);
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(*service, credential_schema(), attributes.table, nullptr, &error);
    g_object_unref(*service);
    if (error) return std::unexpected(take_error(error, "删除凭据失败"));
    // FALSE without an error means that nothing matched, so deleting an absent entry answers false
    // and does not fail.
    return removed != FALSE;
  }

 private:
  // libsecret keeps one shared proxy per process; opening a session is what proves the service
  // is there, so a machine without one fails here rather than on the first read.
  static common::Result<SecretService*> connect() {
    GError* error = nullptr;
    // On success the caller owns one reference and must unref it.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(take_error(error, "系统凭据服务不可用"));
    if (error) g_error_free(error);
    return service;
  }

  // One request at a time: a prompt of the store must not be raced by a second request.
  std::mutex lock_;
};

// Guards the g_store pointer only; calls on a store are serialised by that store's own lock.
std::mutex g_store_lock;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard guard(g_store_lock);
  if (!g_store) g_store = make_secret_service_store();
  // Returns a shared copy, so a caller can finish with its store even if set_credential_store
  // replaces it meanwhile.
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard guard(g_store_lock);
  // Storing nullptr creates nothing here; the next credential_store() call builds the Secret
  // Service store.
  g_store = std::move(store);
}

bool secret_service_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // The question goes to the bus daemon itself, with a limit of 5000 ms. The floating variant made
  // by g_variant_new is consumed by the call, so it needs no unref.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The reply is a separate object and stays valid after the connection reference is dropped.
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// --- in memory -------------------------------------------------------------------------------

common::Status MemoryCredentialStore::open() {
  std::lock_guard guard(lock_);
  // An open error is tested first in every operation, so it also takes precedence over a read or
  // write error.
  if (open_error_) return std::unexpected(*open_error_);
  return {};
}

common::Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service,
                                                                      std::string_view account) {
  std::lock_guard guard(lock_);
  if (open_error_) return std::unexpected(*open_error_);
  if (read_error_) return std::unexpected(*read_error_);
  // The key is the pair, so the same account name under two services gives two entries.
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

common::Status MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  std::lock_guard guard(lock_);
  if (open_error_) return std::unexpected(*open_error_);
  if (write_error_) return std::unexpected(*write_error_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

common::Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(lock_);
  if (open_error_) return std::unexpected(*open_error_);
  // Erasing by key removes 0 or 1 entries, which becomes the answer. Read and write errors are not
  // consulted here.
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

// The text stays in force for later calls until it is replaced; nullopt ends the failure. Stored
// entries are kept, so they can be read again afterwards.
void MemoryCredentialStore::fail_open(std::optional<std::string> text) {
  std::lock_guard guard(lock_);
  open_error_ = std::move(text);
}

void MemoryCredentialStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard guard(lock_);
  read_error_ = std::move(text);
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard guard(lock_);
  write_error_ = std::move(text);
}

}  // namespace platform
