// Choosing the addresses, the mDNS instance name, and opening the network side where there is
// only loopback, a port already held, or no group to join.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <thread>

#include "lan/discovery.hpp"
#include "lan/interfaces.hpp"
#include "lan_fixture.hpp"

namespace {
namespace ip = boost::asio::ip;
namespace json = boost::json;
using lantest::run;

TEST(AddressChoice, RulesOverNameAddressAndState) {
  struct Case {
    const char* name;
    std::vector<lan::AdapterAddress> list;
    std::vector<std::string> chosen;
  };
  auto a = [](const char* name, const char* addr, bool up = true) {
    return lan::AdapterAddress{name, ip::make_address(addr), up};
  };
  const Case cases[] = {
      {"only the plain adapter",
       {a("Ethernet", "192.168.1.20"), a("vEthernet (WSL)", "172.28.16.1"), a("VMware Network Adapter VMnet8", "192.168.56.1")},
       {"192.168.1.20"}},
      {"keywords ignore ASCII case", {a("TAP-Windows Adapter V9", "10.0.0.1"), a("Tailscale", "10.0.0.2")}, {}},
      {"class then value",
       {a("eth0", "172.16.0.5"), a("eth1", "10.1.2.3"), a("eth2", "192.168.3.9"), a("eth3", "192.168.0.7")},
       {"192.168.0.7", "192.168.3.9", "10.1.2.3", "172.16.0.5"}},
      {"never chosen",
       {a("eth0", "169.254.10.10"), a("eth0", "169.1.2.3"), a("lo", "127.0.0.1"), a("eth0", "100.64.0.1"),
        a("eth0", "172.15.0.1"), a("eth0", "172.32.0.1"), a("eth0", "8.8.8.8"), a("eth0", "172.31.255.254")},
       {"172.31.255.254"}},
      {"the same address from two adapters once", {a("eth0", "10.0.0.9"), a("eth1", "10.0.0.9")}, {"10.0.0.9"}},
      {"IPv6 only", {a("eth0", "fe80::1"), a("eth0", "fd00::5")}, {}},
      {"Linux virtual interfaces",
       {a("veth1a2b", "10.1.0.1"), a("virbr0", "192.168.122.1"), a("br-5f3a", "172.18.0.1"), a("vmnet1", "192.168.2.1"),
        a("vboxnet0", "192.168.56.1"), a("wg0", "10.8.0.1"), a("zt5u4y", "10.147.17.1"), a("lxcbr0", "10.0.3.1"),
        a("lxdbr0", "10.1.1.1"), a("cni0", "10.22.0.1"), a("flannel.1", "10.244.0.0"), a("podman0", "10.88.0.1"),
        a("docker0", "172.17.0.1"), a("tun0", "10.9.0.1"), a("eth0", "192.168.77.1"), a("wlan0", "192.168.8.3")},
       {"192.168.8.3", "192.168.77.1"}},
      {"an interface that is down", {a("eth0", "192.168.1.4", false), a("eth1", "192.168.1.5")}, {"192.168.1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& addr : lan::choose_addresses(c.list)) got.push_back(addr.to_string());
    EXPECT_EQ(got, c.chosen);
  }
}

TEST(AddressChoice, InstanceNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"未命名", "Quillomer"},
      {"张三的 Laptop-01 (2)", "Laptop012"},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "abcdefghijklmnopqrstuvwxyzABCDEF"},
      {"", "Quillomer"},
  };
  for (const auto& [alias, name] : cases) EXPECT_EQ(lan::instance_name(alias), name) << alias;
}

class NetworkSideTest : public lantest::LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    lan::install_discovery();
  }
  void TearDown() override {
    lan::set_adapter_source(nullptr);
    LanTest::TearDown();
  }
};

// The tests run in a namespace with only loopback.
TEST_F(NetworkSideTest, OnlyLoopback) {
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->at("ips"), json::array());
  EXPECT_EQ(events->named("lan://error"), (std::vector<json::value>{json::parse(R"({"message":"没有可用的局域网网卡"})")}));
  auto s = *lan::lan_handle();
  auto opened = run(lan::open_lan_interfaces(s));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "没有可用的局域网网卡");
  // lan_refresh: the error, the peer list, and no addresses.
  events->clear();
  auto refreshed = call("lan_refresh", json::object{});
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->at("ips"), json::array());
  EXPECT_EQ(events->names(), (std::vector<std::string>{"lan://error", "lan://peers"}));
}

TEST_F(NetworkSideTest, APortHeldWithoutAddressReuseGivesTheBindText) {
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(53317);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  lan::set_adapter_source([] {
    return common::Result<std::vector<lan::AdapterAddress>>(
        std::vector<lan::AdapterAddress>{{"eth0", ip::make_address("192.168.77.1"), true}});
  });
  auto info = call("lan_start", json::object{});
  ASSERT_TRUE(info);
  EXPECT_EQ(events->named("lan://error"),
            (std::vector<json::value>{json::parse(R"x({"message":"邻座发现端口 53317 没能绑上：Address already in use (os error 98)"})x")}));
  ::close(held);
}

TEST_F(NetworkSideTest, NoGroupToJoinAnywhere) {
  // An address no interface here holds: joining through it fails.
  lan::set_adapter_source([] {
    return common::Result<std::vector<lan::AdapterAddress>>(
        std::vector<lan::AdapterAddress>{{"eth0", ip::make_address("192.168.250.1"), true}});
  });
  ASSERT_TRUE(call("lan_start", json::object{}));
  auto opened = run(lan::open_lan_interfaces(*lan::lan_handle()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "局域网网卡没法加入组播");
}

TEST_F(NetworkSideTest, AProbeRequestedWhileOneRunsReturnsAtOnce) {
  // Only the discovery loop's first tick probes (an hour to the next).
  const lan::DiscoveryTimings kept = lan::discovery_timings();
  struct Restore {
    lan::DiscoveryTimings t;
    ~Restore() { lan::discovery_timings() = t; }
  } restore{kept};
  lan::discovery_timings().tick = std::chrono::hours(1);
  ASSERT_TRUE(call("lan_start", json::object{}));
  auto s = *lan::lan_handle();
  // A remembered peer that would take a request; the running pass holds the flag.
  testsupport::spit(data_dir() / "lan-known.json",
                    R"({"version":1,"items":[{"fingerprint":"ab","alias":"x","ip":"127.0.0.1","port":9,"lastSeenAt":1}]})");
  // Taken the way a pass takes it: the start's pass and the loop's first one run on their own and
  // may not have ended yet (under the sanitizers at load 20 one ended after the test set the flag,
  // and cleared it).
  while (s->probe_busy.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run(lan::probe_known_peers(s));
  EXPECT_TRUE(s->probe_busy);  // the running pass clears it, not this one
  EXPECT_TRUE(call("lan_refresh", json::object{}));
  s->probe_busy = false;
  // Hidden: a pass ends at once and clears the flag.
  ASSERT_TRUE(call("lan_set_visible", json::object{{"visible", false}}));
  run(lan::probe_known_peers(s));
  EXPECT_FALSE(s->probe_busy);
}

TEST_F(NetworkSideTest, VisibilityIsSavedBeforeMemoryAndTheEventChange) {
  EXPECT_EQ(text(call("lan_set_visible", json::object{{"visible", false}})), "邻座还没启动");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "lan-state.json"));
  ASSERT_TRUE(call("lan_start", json::object{}));
  EXPECT_EQ(text(call("lan_set_visible", json::object{})),
            "invalid args `visible` for command `lan_set_visible`: command lan_set_visible missing required key visible");
  events->clear();
  EXPECT_EQ(text(call("lan_set_visible", json::object{{"visible", false}})), "ok:null");
  EXPECT_EQ(events->named("lan://visible"), (std::vector<json::value>{json::parse(R"({"visible":false})")}));
  EXPECT_EQ(json::parse(testsupport::slurp(data_dir() / "lan-state.json")).at("visible"), json::value(false));
  EXPECT_EQ(run(lan::lan_info(*lan::lan_handle())).visible, false);

  // A document that cannot be replaced (a read-only bind mount over it): the error, and memory,
  // file and page as they were.
  const auto doc = data_dir() / "lan-state.json";
  const std::string before = testsupport::slurp(doc);
  if (::mount(doc.c_str(), doc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, doc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here (the rig runs tests as root in a private mount namespace)";
  events->clear();
  auto refused = call("lan_set_visible", json::object{{"visible", true}});
  ::umount2(doc.c_str(), MNT_DETACH);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("写入邻座状态失败: ", 0), 0u) << refused.error();
  EXPECT_TRUE(events->names().empty());
  EXPECT_EQ(testsupport::slurp(doc), before);
  EXPECT_EQ(run(lan::lan_info(*lan::lan_handle())).visible, false);
}

}  // namespace
