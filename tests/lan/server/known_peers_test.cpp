/*
 * Checks the saved list of LAN peers: its exact JSON text, which files can be read back, how a
 * sighting reorders the list, and when a sighting reaches the disk. The fixture works in the data
 * directory TempHome provides, and the tests look at the outcome either as raw bytes through slurp
 * or as records through load_known_peers. Position carries meaning, because the latest written
 * sighting stands first. The list rules are tried on vectors in memory with update_known_peers,
 * and the write rules through the file that remember_known_peer changes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "lan/peers_known.hpp"
#include "support/command_test.hpp"
#include "support/temp_home.hpp"

namespace {
using lan::KnownPeer;
using testsupport::slurp;
using testsupport::spit;

// Equal n gives equal identity, so peer(1, 9) is a later sighting of peer(1). The non-ASCII alias
// sends multi-byte UTF-8 through the writer and the reader.
KnownPeer peer(int n, std::uint64_t seen = 1000) {
  return KnownPeer{"fp" + std::to_string(n), "名" + std::to_string(n), "192.168.1." + std::to_string(n), 53317, seen};
}

class KnownPeers : public testsupport::TempHome {
 protected:
  std::filesystem::path file() const { return data_dir() / "lan-known.json"; }
  // Reduces the saved file to its order, read afresh from disk on each call.
  std::vector<std::string> fingerprints() const {
    std::vector<std::string> out;
    for (const auto& p : lan::load_known_peers()) out.push_back(p.fingerprint);
    return out;
  }
};

TEST_F(KnownPeers, WritesTheDocumentInItsLayout) {
  ASSERT_TRUE(lan::save_known_peers({peer(1, 5)}));
  // Comparing the whole text fixes key order, two-space indentation, the unescaped alias and the
  // absence of a final newline.
  EXPECT_EQ(slurp(file()),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"fingerprint\": \"fp1\",\n      \"alias\": \"名1\",\n"
            "      \"ip\": \"192.168.1.1\",\n      \"port\": 53317,\n      \"lastSeenAt\": 5\n    }\n  ]\n}");
  EXPECT_EQ(lan::load_known_peers(), std::vector<KnownPeer>{peer(1, 5)});
}

TEST_F(KnownPeers, ReadRulesTable) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t items;  // how many read; 0 for an unreadable file too
  } cases[] = {
      {"extra_keys", R"({"version":1,"x":[1],"items":[{"fingerprint":"a","alias":"b","ip":"c","port":1,"y":2}]})", 1},
      {"array_forms", R"([1,[["a","b","c",1,7],["d","e","f",2]]])", 2},
      {"no_last_seen_reads_0", R"({"version":1,"items":[{"fingerprint":"a","alias":"b","ip":"c","port":1}]})", 1},
      {"port_70000", R"({"version":1,"items":[{"fingerprint":"a","alias":"b","ip":"c","port":70000}]})", 0},
      {"no_version", R"({"items":[]})", 0},
      {"negative_seen", R"({"version":1,"items":[{"fingerprint":"a","alias":"b","ip":"c","port":1,"lastSeenAt":-1}]})", 0},
      {"fraction_seen", R"({"version":1,"items":[{"fingerprint":"a","alias":"b","ip":"c","port":1,"lastSeenAt":1.5}]})", 0},
      {"duplicate_key", R"({"version":1,"version":1,"items":[]})", 0},
      {"trailing_text", R"({"version":1,"items":[]} x)", 0},
      {"missing_alias", R"({"version":1,"items":[{"fingerprint":"a","ip":"c","port":1}]})", 0},
      {"invalid_utf8", "{\"version\":1,\"items\":[{\"fingerprint\":\"\xff\",\"alias\":\"b\",\"ip\":\"c\",\"port\":1}]}", 0},
  };
  // Every case goes through the same path, so a load has to reflect the current file and not an
  // earlier result.
  for (const auto& c : cases) {
    spit(file(), c.text);
    EXPECT_EQ(lan::load_known_peers().size(), c.items) << c.name;
  }
  // The table compares only counts, so the default for a missing lastSeenAt needs a look at the
  // value itself.
  spit(file(), R"({"version":1,"items":[{"fingerprint":"a","alias":"b","ip":"c","port":1}]})");
  EXPECT_EQ(lan::load_known_peers()[0].lastSeenAt, 0u);
}

TEST_F(KnownPeers, UpdateMovesToFrontAndKeeps32) {
  std::vector<KnownPeer> list;
  // Counting down inserts fp1 last, which leaves the list as fp1, fp2, ... fp32 with the oldest at
  // the back.
  for (int i = 32; i >= 1; --i) list = lan::update_known_peers(list, peer(i));
  ASSERT_EQ(list.size(), 32u);
  list = lan::update_known_peers(list, peer(33));
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().fingerprint, "fp33");
  EXPECT_EQ(list.back().fingerprint, "fp31");  // fp32, the oldest, dropped

  list = lan::update_known_peers(list, peer(2));  // third place
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list[0].fingerprint, "fp2");
  EXPECT_EQ(list[1].fingerprint, "fp33");
  EXPECT_EQ(list[2].fingerprint, "fp1");

  // A list that already holds a fingerprint twice loses both old entries, and the new record with
  // its time of 9 takes the front.
  std::vector<KnownPeer> twice{peer(1), peer(2), peer(1)};
  auto once = lan::update_known_peers(twice, peer(1, 9));
  EXPECT_EQ(once, (std::vector<KnownPeer>{peer(1, 9), peer(2)}));
  KnownPeer upper = peer(1);
  upper.fingerprint = "FP1";
  EXPECT_EQ(lan::update_known_peers({peer(1)}, upper).size(), 2u);  // letter case makes another peer
  // A sighting without an address leaves the list as it was; fp5 is not added.
  KnownPeer no_ip = peer(5);
  no_ip.ip.clear();
  EXPECT_EQ(lan::update_known_peers({peer(1)}, no_ip), std::vector<KnownPeer>{peer(1)});
}

TEST_F(KnownPeers, RememberWritesOnlyWhatIsNewOrStale) {
  const std::uint64_t t0 = 1'000'000;
  lan::remember_known_peer(peer(1, t0));
  lan::remember_known_peer(peer(2, t0));
  ASSERT_EQ(fingerprints(), (std::vector<std::string>{"fp2", "fp1"}));

  lan::remember_known_peer(peer(1, t0 + 59'999));  // fresh: not written, not moved
  EXPECT_EQ(fingerprints(), (std::vector<std::string>{"fp2", "fp1"}));
  // Age is measured from the stored t0, since the skipped sighting did not move it. 59'999 is
  // still fresh and 60'000 is already stale.
  lan::remember_known_peer(peer(1, t0 + 60'000));  // stale: rewritten at the front
  EXPECT_EQ(fingerprints(), (std::vector<std::string>{"fp1", "fp2"}));
  EXPECT_EQ(lan::load_known_peers()[0].lastSeenAt, t0 + 60'000);

  // Only 1 after the stored time, so the changed alias alone must cause this write.
  KnownPeer renamed = peer(2, t0 + 1);
  renamed.alias = "新名字";
  lan::remember_known_peer(renamed);
  EXPECT_EQ(lan::load_known_peers()[0], renamed);

  KnownPeer empty = peer(3);
  empty.fingerprint.clear();
  auto before = slurp(file());
  lan::remember_known_peer(empty);
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(KnownPeers, SaturatesNearTheLargestTime) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Adding 60'000 to max - 10 would wrap to 59'989 and make the next sighting look stale, although
  // it is only 9 later.
  ASSERT_TRUE(lan::save_known_peers({peer(1, max - 10)}));
  auto before = slurp(file());
  lan::remember_known_peer(peer(1, max - 1));  // the sum would wrap to a small number
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(KnownPeers, UnreadableFileIsReplacedByTheNewPeer) {
  // Content that cannot be parsed counts as an empty list and does not block the save.
  spit(file(), "not json");
  lan::remember_known_peer(peer(7));
  EXPECT_EQ(lan::load_known_peers(), std::vector<KnownPeer>{peer(7)});
}

TEST_F(KnownPeers, ConcurrentSightingsKeepEveryPeer) {
  std::vector<std::thread> threads;
  // Each call reads, changes and rewrites one shared file, so overlapping calls must not start
  // from the same old list. Sixteen stays under the cap of 32, so a smaller count would mean a
  // lost update.
  for (int i = 1; i <= 16; ++i) threads.emplace_back([i] { lan::remember_known_peer(peer(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lan::load_known_peers().size(), 16u);  // whole document, no sighting lost
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir(), ec))
    EXPECT_EQ(e.path().filename(), "lan-known.json");  // no temporary file left behind
}

}  // namespace
