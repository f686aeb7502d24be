// Discovery in the rig: the headless node in one namespace, the Python LocalSend peer or a second
// node in others.
#include <filesystem>
#include <fstream>
#include <set>

#include "lan/identity.hpp"
#include "lan/transfers.hpp"
#include "rig.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lantest::LineProcess;
using lantest::Node;
using lantest::Rig;

std::string temp_home() {
  const auto dir = fs::temp_directory_path() / ("quillomer-node-" + lan::new_uuid_v4());
  fs::create_directories(dir);
  return dir.string();
}

bool lists(const json::object& event, const std::string& fingerprint, const std::string& ip = "") {
  const auto* payload = event.if_contains("payload");
  if (!payload) return false;
  for (const auto& p : payload->at("peers").as_array())
    if (p.at("id") == json::value(fingerprint) && (ip.empty() || p.at("ip") == json::value(ip))) return true;
  return false;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<Rig>(2);
    if (!rig->ok()) GTEST_SKIP() << "network namespaces need root";
    home = temp_home();
  }
  void TearDown() override {
    peer.reset();
    node.reset();
    rig.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  // The node in namespace 1 (192.168.77.1), started; answers its fingerprint.
  std::string start_node(std::vector<std::string> env = {"QUILLOMER_LAN_TICK_MS=300"}) {
    node = std::make_unique<Node>(*rig, 1, home, env);
    auto started = node->call("lan_start");
    EXPECT_TRUE(started && started->as_object().contains("ok")) << (started ? json::serialize(*started) : "none");
    return started ? std::string(started->at("ok").at("fingerprint").as_string()) : "";
  }
  // The peer in namespace 2 (192.168.77.2); answers its fingerprint.
  std::string start_peer() {
    peer = std::make_unique<LineProcess>(rig->in(2, lantest::peer_command(Rig::ip(2), "Python 同事")));
    auto ready = peer->wait_for("ready");
    EXPECT_TRUE(ready);
    return ready ? std::string(ready->at("fingerprint").as_string()) : "";
  }
  void script(json::object o) {
    o["cmd"] = "script";
    peer->send(o);
    ASSERT_TRUE(peer->wait_for("scripted", [n = ++scripted](const json::object&) { return true; }));
  }

  std::unique_ptr<Rig> rig;
  std::string home;
  std::unique_ptr<Node> node;
  std::unique_ptr<LineProcess> peer;
  int scripted = 0;
};

TEST_F(DiscoveryTest, AnAnnouncementIsRecordedAnsweredAndRegisteredPinned) {
  const std::string own = start_node();
  const std::string fp = start_peer();
  script({{"answerAnnouncements", "none"}});
  peer->send({{"cmd", "announce"}});
  // The unicast reply: the node's record with announce false, at the peer's port.
  auto reply = peer->wait_for("multicast", [&](const json::object& o) {
    return o.at("ip") == "192.168.77.1" && o.at("info").as_object().if_contains("announce") &&
           o.at("info").at("announce") == false;
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("info").at("fingerprint"), json::value(own));
  EXPECT_EQ(reply->at("info").at("deviceModel"), json::value("Quillomer"));
  // The register request, pinned to the announced fingerprint, without `announce`.
  auto reg = peer->wait_for("register", [](const json::object& o) { return o.at("ip") == "192.168.77.1"; });
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->at("info").as_object().contains("announce"));
  auto listed = node->lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, fp, "192.168.77.2"); });
  ASSERT_TRUE(listed);
  auto peers = node->call("lan_peers");
  ASSERT_TRUE(peers && peers->as_object().contains("ok"));
  ASSERT_EQ(peers->at("ok").as_array().size(), 1u);  // the node's own looped-back announcements add nothing
  EXPECT_EQ(peers->at("ok").as_array()[0].at("alias"), json::value("Python 同事"));
}

TEST_F(DiscoveryTest, GarbageIsIgnoredAndARepeatedAliasCountsLast) {
  const std::string own = start_node();
  const std::string python = start_peer();
  script({{"answerAnnouncements", "none"}});
  peer->send({{"cmd", "datagram"}, {"text", "not json at all"}});
  peer->send({{"cmd", "datagram"}, {"text", R"({"alias":"x"})"}});
  const std::string twice =
      R"({"alias":"第一","alias":"第二","version":"2.0","fingerprint":"feedface","port":53317,"protocol":"https"})";
  peer->send({{"cmd", "datagram"}, {"text", twice}});
  auto listed = node->lines().wait_for("lan://peers", [](const json::object& o) { return lists(o, "feedface"); });
  ASSERT_TRUE(listed);
  for (const auto& p : listed->at("payload").at("peers").as_array()) {
    EXPECT_NE(p.at("id"), json::value(own));
    if (p.at("id") == "feedface") EXPECT_EQ(p.at("alias"), json::value("第二"));
  }
  // The Python peer itself may have answered the node's announcement before it was scripted.
  size_t others = 0;
  const auto all = node->call("lan_peers");
  ASSERT_TRUE(all);
  for (const auto& p : all->at("ok").as_array())
    if (p.at("id") != json::value(python)) ++others;
  EXPECT_EQ(others, 1u);
}

TEST_F(DiscoveryTest, AHiddenDeviceStillAnswersButSendsNoAnnouncementUntilShownAgain) {
  const std::string own = start_node();
  const std::string fp = start_peer();
  script({{"answerAnnouncements", "none"}});
  ASSERT_TRUE(peer->wait_for("multicast", [&](const json::object& o) { return o.at("info").at("fingerprint") == json::value(own); }));
  ASSERT_EQ(node->call("lan_set_visible", {{"visible", false}})->at("ok"), json::value(nullptr));
  auto count = [&] {
    size_t n = 0;
    for (const auto& l : peer->lines())
      if (l.is_object() && l.at("event") == "multicast" && l.at("info").at("fingerprint") == json::value(own) &&
          l.at("info").as_object().if_contains("announce") && l.at("info").at("announce") == true)
        ++n;
    return n;
  };
  // Hidden, the node sends nothing new: at most the one announcement that was under way when it was
  // hidden, which may reach the peer at any time on a busy machine. Without the hiding, the five
  // ticks of this wait would bring five.
  const size_t hidden_from = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_LE(count(), hidden_from + 1);
  // Hidden, it still records, answers and registers.
  peer->send({{"cmd", "announce"}});
  ASSERT_TRUE(peer->wait_for("register", [](const json::object& o) { return o.at("ip") == "192.168.77.1"; }));
  ASSERT_TRUE(node->lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, fp); }));
  ASSERT_EQ(node->call("lan_set_visible", {{"visible", true}})->at("ok"), json::value(nullptr));
  const size_t shown_from = count();
  bool announced = false;
  for (int i = 0; i < 200 && !announced; ++i) {
    announced = count() > shown_from;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(announced);
}

TEST_F(DiscoveryTest, TwoAddressesSendTwoDatagramsOneFromEach) {
  // A second leg from namespace 1 to the switch.
  const std::string sw = "qlan-sw-" + rig->id(), ns1 = rig->ns(1);
  ASSERT_EQ(lantest::run_text("ip -n " + sw + " link add p1b type veth peer name eth1 netns " + ns1 + " && ip -n " + sw +
                              " link set p1b master br0 up && ip -n " + ns1 + " addr add 192.168.77.101/24 dev eth1 && ip -n " +
                              ns1 + " link set eth1 up && echo ok"),
            "ok");
  start_peer();
  script({{"answerAnnouncements", "none"}});
  const std::string own = start_node();
  auto info = node->call("lan_refresh");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("ok").at("ips"), json::parse(R"(["192.168.77.1","192.168.77.101"])"));
  for (const char* from : {"192.168.77.1", "192.168.77.101"})
    EXPECT_TRUE(peer->wait_for("multicast", [&](const json::object& o) {
      return o.at("ip") == from && o.at("info").at("fingerprint") == json::value(own);
    })) << from;
}

// Probing remembered peers with multicast dropped on the bridge.
TEST_F(DiscoveryTest, ProbeTable) {
  rig->multicast_off();
  const std::string fp = start_peer();
  script({{"answerAnnouncements", "none"}, {"register", "forbid"}});
  const std::string own_dir = home + "/com.quillomer.desktop";
  fs::create_directories(own_dir);
  // A remembered peer whose certificate changed since, the node's own address and an own entry.
  const std::string stale(64, 'a');
  std::ofstream(own_dir + "/lan-known.json")
      << json::serialize(json::object{{"version", 1},
                                      {"items", json::array{
                                                    json::object{{"fingerprint", stale}, {"alias", "旧"}, {"ip", "192.168.77.2"}, {"port", 0}, {"lastSeenAt", 1}},
                                                    json::object{{"fingerprint", std::string(64, 'b')}, {"alias", "自己"}, {"ip", "192.168.77.1"}, {"port", 53317}, {"lastSeenAt", 1}},
                                                }}});
  start_node({"QUILLOMER_LAN_TICK_MS=60000"});
  auto refreshed = node->call("lan_refresh");
  ASSERT_TRUE(refreshed && refreshed->as_object().contains("ok"));
  // Register pinned to the old fingerprint failed at the handshake; the info call found the new one;
  // the register pinned to it was answered 403, and the peer is recorded under its real id. (The
  // start-up probe may be the one that does it: a refresh meanwhile returns at once.)
  ASSERT_TRUE(node->lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, fp, "192.168.77.2"); }));
  auto peers = node->call("lan_peers");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->at("ok").as_array().size(), 1u) << json::serialize(*peers);
  EXPECT_EQ(peers->at("ok").as_array()[0].at("id"), json::value(fp));
  size_t registers = 0, infos = 0;
  for (const auto& l : peer->lines()) {
    if (!l.is_object()) continue;
    if (l.at("event") == "register") ++registers;
    if (l.at("event") == "info-request") ++infos;
  }
  EXPECT_GE(registers, 1u);
  EXPECT_GE(infos, 1u);
}

TEST_F(DiscoveryTest, TwoNodesListEachOtherByMulticastAndByProbing) {
  const std::string a = start_node();
  const std::string home_b = temp_home();
  {
    Node b(*rig, 2, home_b, {"QUILLOMER_LAN_TICK_MS=300"});
    auto started = b.call("lan_start");
    ASSERT_TRUE(started && started->as_object().contains("ok"));
    const std::string fb(started->at("ok").at("fingerprint").as_string());
    EXPECT_TRUE(node->lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, fb, "192.168.77.2"); }));
    EXPECT_TRUE(b.lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, a, "192.168.77.1"); }));
    b.call("lan_stop");
  }
  // Multicast dropped: B remembers A and finds it by probing; A hears of B by B's register.
  rig->multicast_off();
  node.reset();
  node = std::make_unique<Node>(*rig, 1, home, std::vector<std::string>{"QUILLOMER_LAN_TICK_MS=60000"});
  ASSERT_TRUE(node->call("lan_start"));
  Node b(*rig, 2, home_b, {"QUILLOMER_LAN_TICK_MS=60000"});
  auto started = b.call("lan_start");
  ASSERT_TRUE(started && started->as_object().contains("ok"));
  const std::string fb(started->at("ok").at("fingerprint").as_string());
  ASSERT_TRUE(b.call("lan_refresh"));
  EXPECT_TRUE(b.lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, a, "192.168.77.1"); }));
  EXPECT_TRUE(node->lines().wait_for("lan://peers", [&](const json::object& o) { return lists(o, fb, "192.168.77.2"); }));
  b.call("lan_stop");
  fs::remove_all(home_b);
}

}  // namespace
