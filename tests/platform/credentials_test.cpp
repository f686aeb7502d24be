// The credential store: the in-memory stand-in, and the real Secret Service through libsecret
// (gnome-keyring in a private D-Bus session under test.sh; skipped where there is none).
#include <gtest/gtest.h>

#include <random>

#include "platform/credentials.hpp"

namespace {

// Runs the same sequence on whichever store it is given. The account must have no entry at the
// start, and if all goes well it has none at the end.
void round_trip(platform::CredentialStore& store, const std::string& account) {
  const std::string service(platform::kCredentialService);
  ASSERT_TRUE(store.open());
  auto none = store.get(service, account);
  // A missing entry is not an error: the result succeeds and holds an empty optional.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.set(service, account, "sk-first-秘密-0001"));
  EXPECT_EQ(*store.get(service, account), std::optional<std::string>("sk-first-秘密-0001"));
  // Replacing keeps one entry with the new secret.
  ASSERT_TRUE(store.set(service, account, "second"));
  EXPECT_EQ(*store.get(service, account), std::optional<std::string>("second"));
  // Entries are told apart by account and by service.
  EXPECT_FALSE(*store.get(service, account + "-other"));
  EXPECT_FALSE(*store.get("another-service", account));

  // Removing tells whether there was something to remove, true the first time and false the
  // second, and neither counts as a failure.
  auto removed = store.remove(service, account);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*store.get(service, account));
  auto again = store.remove(service, account);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(MemoryCredentialStore, RoundTrip) {
  platform::MemoryCredentialStore store;
  round_trip(store, "custom-default");
}

// A scripted open failure also makes reads fail, with the same text. Passing nullopt lifts it, so
// the write failure after it is seen on its own.
TEST(MemoryCredentialStore, ScriptedFailures) {
  platform::MemoryCredentialStore store;
  store.fail_open("no service");
  EXPECT_EQ(store.open().error(), "no service");
  EXPECT_EQ(store.get("quillomer", "a").error(), "no service");
  store.fail_open(std::nullopt);
  store.fail_writes("read only");
  EXPECT_EQ(store.set("quillomer", "a", "x").error(), "read only");
}

TEST(SecretServiceStore, RoundTripThroughTheSessionKeyring) {
  if (!platform::secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus";
  auto store = platform::make_secret_service_store();
  std::random_device rd;
  // The real keyring may hold other entries and may be shared with another run, so a random
  // account name keeps the test from meeting any of them.
  const std::string account = "test-" + std::to_string(rd()) + std::to_string(rd());
  round_trip(*store, account);
}

TEST(SecretServiceStore, KeepsSecretsThatAreNotPlainText) {
  if (!platform::secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus";
  auto store = platform::make_secret_service_store();
  std::random_device rd;
  const std::string account = "test-bytes-" + std::to_string(rd());
  // The explicit length is needed: without it the string would end at the embedded zero byte and
  // hold just "a". The five bytes are a, zero, b, line feed and c.
  const std::string secret("a\0b\nc", 5);
  ASSERT_TRUE(store->set(platform::kCredentialService, account, secret));
  EXPECT_EQ(*store->get(platform::kCredentialService, account), std::optional<std::string>(secret));
  // Takes the test's own entry out of the keyring again.
  ASSERT_TRUE(store->remove(platform::kCredentialService, account));
}

}  // namespace
