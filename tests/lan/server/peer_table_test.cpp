// The peer table: how a sighting becomes a record, what remember_peer emits and starts, and the
// lan_peers command.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "lan/lan_fixture.hpp"
#include "lan/peer_table.hpp"
#include "lan/peers_known.hpp"

namespace {
namespace json = boost::json;
using lantest::run;

// Port, protocol, model and type stay as DeviceInfo constructs them, so the cases that expect
// 53317 and https also cover a device that leaves these out.
lan::DeviceInfo sighting(std::string fingerprint, std::string alias = "A") {
  lan::DeviceInfo d;
  d.alias = std::move(alias);
  d.version = "2.0";
  d.fingerprint = std::move(fingerprint);
  return d;
}

TEST(PeerTable, SightingRules) {
  lan::LanState st;
  st.fingerprint = "own";
  struct Case {
    const char* name;
    lan::DeviceInfo info;
    std::string alias;
    std::uint16_t port;
  };
  auto blank = sighting("p1", "   ");
  auto padded = sighting("p2", " a ");
  auto http = sighting("p3");
  // The http claim is not taken over: the record says https all the same. Port 0 counts as no port
  // and becomes 53317.
  http.protocol = "http";
  http.port = 0;
  // U+3000 is the ideographic space, three bytes in UTF-8. A blank test that knew only ASCII
  // spaces would keep it as a name.
  auto full_width_blank = sighting("p4", "\u3000");
  auto other_port = sighting("p5");
  other_port.port = 8080;
  Case cases[] = {
      {"blank_alias", blank, "未命名", 53317},
      {"padded_alias_kept", padded, " a ", 53317},
      {"http_port_0", http, "A", 53317},
      {"unicode_blank", full_width_blank, "未命名", 53317},
      {"own_port", other_port, "A", 8080},
  };
  // The cases share one table, so each needs its own fingerprint. A repeated one would come back
  // with is_new false and leave fewer than 5 records.
  for (const auto& c : cases) {
    auto s = lan::record_sighting(st, c.info, "10.0.0.9", 1234);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->peer.alias, c.alias) << c.name;
    EXPECT_EQ(s->peer.port, c.port) << c.name;
    EXPECT_EQ(s->peer.protocol, "https") << c.name;
    EXPECT_EQ(s->peer.ip, "10.0.0.9") << c.name;
    EXPECT_EQ(s->peer.lastSeenAt, 1234u) << c.name;
    EXPECT_TRUE(s->is_new) << c.name;
  }
  EXPECT_EQ(st.peers.size(), 5u);
  // The own fingerprint and an empty one give no result at all, and the table stays at 5.
  EXPECT_FALSE(lan::record_sighting(st, sighting("own"), "10.0.0.9", 1));
  EXPECT_FALSE(lan::record_sighting(st, sighting(""), "10.0.0.9", 1));
  EXPECT_EQ(st.peers.size(), 5u);
}

TEST(PeerTable, ASecondSightingReplacesTheWholeRecord) {
  lan::LanState st;
  st.fingerprint = "own";
  auto first = sighting("p", "旧名");
  // Model, type and port 1000 are set only on the first sighting, so that a field-by-field merge
  // would show as leftovers in the record.
  first.deviceModel = "Quillomer";
  first.deviceType = "desktop";
  first.port = 1000;
  ASSERT_TRUE(lan::record_sighting(st, first, "10.0.0.1", 1));
  auto second = lan::record_sighting(st, sighting("p", "新名"), "10.0.0.2", 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_new);
  ASSERT_EQ(second->snapshot.size(), 1u);
  const auto& p = st.peers.at("p");
  EXPECT_EQ(p.alias, "新名");
  EXPECT_EQ(p.ip, "10.0.0.2");
  // The second sighting names no port, so the record falls back to 53317 and does not keep 1000.
  EXPECT_EQ(p.port, 53317);
  EXPECT_FALSE(p.deviceModel);
  EXPECT_FALSE(p.deviceType);
  // An unset model is left out of the text altogether, not written as null.
  EXPECT_EQ(lan::peer_json_text(p).find("deviceModel"), std::string::npos);
}

class RememberPeer : public lantest::LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    // Set before lan_start, so that no real fetch can run. Detached fetches may record from
    // several threads, hence the lock; the body has no suspension point while it holds it.
    lan::seams().avatar_task = [this](lan::Service, lan::LanPeer peer, bool is_new) -> lan::Task<void> {
      std::lock_guard g(lock);
      avatars.emplace_back(peer.id, is_new);
      co_return;
    };
    auto info = call("lan_start", json::object{});
    ASSERT_TRUE(info) << info.error();
    service = *lan::lan_handle();
    // The start emits events of its own. Without this the counts in the tests would include them.
    events->clear();
  }
  // The fetches run detached: waits (up to 10 s) until `want` have been recorded. A wrong count is
  // still seen: the test sleeps a little first so that a fetch too many would land.
  std::vector<std::pair<std::string, bool>> avatar_calls(std::size_t want) {
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock is held for the look only and released before the sleep, or a fetch could not
        // record its call. On a timeout the calls so far are returned and the caller's comparison
        // fails.
        std::lock_guard g(lock);
        if (avatars.size() >= want) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard g(lock);
    return avatars;
  }

  lan::Service service;
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> avatars;
};

TEST_F(RememberPeer, EmitsEachSightingAndFetchesAvatarsOnlyOfProductPeers) {
  auto product = sighting("q");
  product.deviceModel = "Quillomer";
  run(lan::remember_peer(service, product, "192.168.1.5"));
  // The same sighting again is not new, yet it emits the list and starts a fetch like the first;
  // only the is_new flag passed on differs.
  run(lan::remember_peer(service, product, "192.168.1.5"));
  auto lower = sighting("r");
  // The model is compared with its case: this peer is recorded, emitted and saved, but no avatar
  // is fetched for it.
  lower.deviceModel = "quillomer";
  run(lan::remember_peer(service, lower, "192.168.1.6"));
  EXPECT_EQ(events->named("lan://peers").size(), 3u);
  auto last = events->named("lan://peers").back();
  EXPECT_EQ(last.at("peers").as_array().size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One fetch for the first sighting, one for the second; detached, they may run in either order.
  auto calls = avatar_calls(2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"q", false}, {"q", true}}));
  // Both are remembered, newest first.
  auto known = lan::load_known_peers();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].fingerprint, "r");
}

TEST_F(RememberPeer, IgnoresIpv6SendersAndItself) {
  auto own = run(lan::local_device_info(service));
  // The fingerprint is acceptable here, so the IPv6 address alone is what gets the sighting
  // dropped.
  run(lan::remember_peer(service, sighting("v6"), "fe80::1"));
  run(lan::remember_peer(service, sighting(own.fingerprint), "192.168.1.7"));
  run(lan::remember_peer(service, sighting(""), "192.168.1.7"));
  EXPECT_TRUE(events->named("lan://peers").empty());
  EXPECT_TRUE(run(lan::snapshot_peers(service)).empty());
  EXPECT_TRUE(lan::load_known_peers().empty());
  auto answer = call("lan_peers", json::object{});
  ASSERT_TRUE(answer) << answer.error();
  // An empty table is still an answer, an empty array; only a stopped service makes the command
  // fail.
  EXPECT_EQ(json::serialize(*answer), "[]");
}

TEST_F(RememberPeer, PeersCommandNeedsTheService) {
  run(lan::lan_stop());
  EXPECT_EQ(text(call("lan_peers", json::object{})), "邻座还没启动");
}

}  // namespace
