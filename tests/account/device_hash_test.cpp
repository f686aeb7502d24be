/*
 * Checks where the device hash gets its identity: from the first machine id file with text in it,
 * else from an identifier kept in the credential store, else from one that is not kept. The tests
 * steer this through machine_id_paths and the in-memory store, then compare with
 * hash_device_identifier() of the identity they expect.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "account/device_hash.hpp"
#include "account_support.hpp"

namespace {
using accounttest::AccountTest;
using namespace std::string_literals;

class DeviceHash : public AccountTest {
 protected:
  void write_id(const std::string& bytes) { std::ofstream(machine_id, std::ios::binary) << bytes; }
  // A store error and a missing entry both read as nullopt here, so the store must be working for
  // an empty result to mean that nothing was saved.
  std::optional<std::string> fallback() {
    auto r = store->get(platform::kCredentialService, "device-fallback");
    return r ? *r : std::nullopt;
  }
};

// sha256("quillomer-device:0123456789abcdef0123456789abcdef")
constexpr const char* kFixtureHash = "c29e8a0de1899b0f363f35d6179ceaa33a3ce9637f43bba95be8e5dbd25c8fd4";

TEST_F(DeviceHash, IsTheSha256OfThePrefixAndTheMachineId) {
  auto c = config("");
  std::string h = account::device_hash(c);
  EXPECT_EQ(h, account::hash_device_identifier("0123456789abcdef0123456789abcdef"));
  // The fixed digest notices a change of the prefix, which the comparison above would miss because
  // both sides would change together.
  EXPECT_EQ(h, kFixtureHash);
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{64}")));
  // Blanks, a trailing NUL and the line break around the id change nothing.
  write_id("  0123456789abcdef0123456789abcdef \n\0\0"s);
  EXPECT_EQ(account::device_hash(c), h);
  EXPECT_FALSE(fallback().has_value());  // a readable identity never touches the store
}

TEST_F(DeviceHash, TakesTheFirstReadableIdentityInOrder) {
  auto c = config("");
  auto second = root() / "dbus-machine-id";
  std::ofstream(second) << "fedcba9876543210fedcba9876543210\n";
  // The missing file is skipped, and the second path wins although the third is readable too.
  c.machine_id_paths = {root() / "missing", second, machine_id};
  EXPECT_EQ(account::device_hash(c), account::hash_device_identifier("fedcba9876543210fedcba9876543210"));
  write_id(" \n");
  c.machine_id_paths = {machine_id, second};  // a blank file is no identity
  EXPECT_EQ(account::device_hash(c), account::hash_device_identifier("fedcba9876543210fedcba9876543210"));
}

TEST_F(DeviceHash, FallsBackToOneIdentifierKeptInTheStore) {
  auto c = config("");
  c.machine_id_paths = {root() / "missing"};
  std::string first = account::device_hash(c);
  auto id = fallback();
  ASSERT_TRUE(id.has_value());
  // The 4 and the a are fixed digits; the other digits come from the time and the process id.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}"))) << *id;
  EXPECT_EQ(first, account::hash_device_identifier(*id));
  // The same hash again means that the stored identifier was reused, as a new one would carry a
  // later time.
  EXPECT_EQ(account::device_hash(c), first);

  // A blank secret is replaced; a secret with blanks around it is used exactly as stored.
  ASSERT_TRUE(store->set(platform::kCredentialService, "device-fallback", "   "));
  std::string replaced = account::device_hash(c);
  EXPECT_NE(fallback(), "   ");
  EXPECT_EQ(replaced, account::hash_device_identifier(*fallback()));
  ASSERT_TRUE(store->set(platform::kCredentialService, "device-fallback", " abc "));
  EXPECT_EQ(account::device_hash(c), account::hash_device_identifier(" abc "));
  EXPECT_NE(account::device_hash(c), account::hash_device_identifier("abc"));
}

TEST_F(DeviceHash, AnUnreachableStoreGivesAnUnkeptIdentifier) {
  auto c = config("");
  c.machine_id_paths = {root() / "missing"};
  store->fail_open("no secret service");
  std::string h = account::device_hash(c);
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{64}")));
  // The store has to work again before the check, or fallback() would be empty whatever had been
  // saved.
  store->fail_open(std::nullopt);
  EXPECT_FALSE(fallback().has_value());
}

TEST(FallbackIdentifier, PacksTimeAndProcessIdIntoAUuidShape) {
  using namespace std::chrono;
  // 2023-11-14T22:13:20.123456789Z
  system_clock::time_point t{duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123456789))};
  // secs 0x6553f100; pid 0x1234 (low 16 bits); nanos 123456789 = 0x75bcd15: bits 16-27 -> 0x75b,
  // low 12 bits minus the two lowest -> 0xd14; all nanos low 48 bits minus the two lowest.
  std::uint64_t all = 1700000000ULL * 1000000000ULL + 123456789ULL;
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(all & 0xFFFFFFFFFFFCULL));
  // The fixed digits precede their fields: 4 and 0x75b give 475b, a and 0xd14 give ad14.
  EXPECT_EQ(account::make_fallback_identifier(t, 0xABCD1234u), std::string("6553f100-1234-475b-ad14-") + tail);
  // A time before 1970 counts as zero in each time field, which leaves just the process id 7.
  EXPECT_EQ(account::make_fallback_identifier(system_clock::time_point(seconds(-10)), 7),
            "00000000-0007-4000-a000-000000000000");
}

}  // namespace
