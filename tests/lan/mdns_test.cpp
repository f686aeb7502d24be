// mDNS advertisement through avahi-daemon: a daemon with a system bus of its own in the node's
// namespace and in the browser's, never the machine's.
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

// Each test drives real processes in a rig of two network namespaces: avahi() brings up a daemon,
// node() starts the program on that daemon's bus, and browse() asks a daemon which services it
// sees. The bus address returned by avahi() is what ties them together, so the daemon has to be up
// before a node or a browse can use it. Advertising and withdrawing take time, so the tests poll
// browse() until the list has the wanted shape or the tries run out. The last test starts no
// daemon and reads the node's log instead.
class MdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lantest::run_text("command -v avahi-daemon").empty()) GTEST_SKIP() << "avahi-daemon is not installed";
    rig = std::make_unique<Rig>(2);
    if (!rig->ok()) GTEST_SKIP() << "network namespaces need root";
    // Set only after both skips. TearDown also runs for a skipped test, and an empty root tells it
    // there is no folder to remove.
    root = fs::temp_directory_path() / ("quillomer-mdns-" + lan::new_uuid_v4());
    fs::create_directories(root);
  }
  void TearDown() override {
    // Nodes go before the daemons whose buses they use, and both before the rig they were started
    // in. The folder is last because the homes and daemon files lie in it.
    nodes.clear();
    hosts.clear();
    rig.reset();
    if (!root.empty()) fs::remove_all(root);
  }
  // avahi-daemon in namespace `host`; answers its bus address.
  std::string avahi(int host) {
    const auto dir = root / ("avahi" + std::to_string(host));
    hosts.push_back(std::make_unique<LineProcess>(
        rig->in(host, {lantest::source_path("tests/lan/mdns/avahi-host.sh"), dir.string()})));
    auto ready = hosts.back()->wait_for("ready");
    EXPECT_TRUE(ready) << "avahi-daemon did not come up";
    // An empty string stands for failure, since a function that returns a value cannot use ASSERT.
    // Callers check for it before going on.
    return ready ? std::string(ready->at("bus").as_string()) : "";
  }
  Node& node(int host, const std::string& bus) {
    const auto home = root / ("home" + std::to_string(host));
    fs::create_directories(home);
    // Held through unique_ptr, so the returned reference stays valid when a later call makes the
    // vector grow.
    nodes.push_back(std::make_unique<Node>(*rig, host, home.string(),
                                           std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus}));
    return *nodes.back();
  }
  // `avahi-browse -rpt _localsend._tcp` in namespace `host`: the resolved lines.
  std::vector<std::string> browse(int host, const std::string& bus) {
    const std::string out = lantest::run_text(lantest::source_path("scripts/lan-rig.sh") + " exec " + rig->id() + " " +
                                              std::to_string(host) + " -- env DBUS_SYSTEM_BUS_ADDRESS=" + bus +
                                              " avahi-browse -rpt _localsend._tcp 2>/dev/null");
    std::vector<std::string> resolved;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // With -p, avahi-browse starts a resolved service with "=" and a merely discovered one with
      // "+". From "+;eth0;..." followed by "=;eth0;..." only the second is kept.
      if (line.rfind("=;", 0) == 0) resolved.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return resolved;
  }

  std::unique_ptr<Rig> rig;
  fs::path root;
  std::vector<std::unique_ptr<LineProcess>> hosts;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(MdnsTest, TheOtherNamespaceSeesTheRecordUntilTheDeviceHides) {
  const std::string bus1 = avahi(1), bus2 = avahi(2);
  ASSERT_FALSE(bus1.empty() || bus2.empty());
  auto& n = node(1, bus1);
  auto started = n.call("lan_start");
  ASSERT_TRUE(started && started->as_object().contains("ok"));
  const std::string fp(started->at("ok").at("fingerprint").as_string());
  const std::string expected = "=;eth0;IPv4;Quillomer;_localsend._tcp;local;Quillomer.local;192.168.77.1;53317;\"fn=" + fp + "\"";
  std::vector<std::string> seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    seen = browse(2, bus2);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(seen, std::vector<std::string>{expected});

  ASSERT_EQ(n.call("lan_set_visible", {{"visible", false}})->at("ok"), json::value(nullptr));
  // The list is non-empty here, so at least one browse follows the hiding. The pauses alone allow
  // 100 times 200 ms, or 20 seconds.
  for (int i = 0; i < 100 && !seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen = browse(2, bus2);
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(MdnsTest, TwoDevicesOfOneNameBothStayVisible) {
  const std::string bus1 = avahi(1), bus2 = avahi(2);
  ASSERT_FALSE(bus1.empty() || bus2.empty());
  ASSERT_TRUE(node(1, bus1).call("lan_start"));
  // The first one's name is established (its own daemon lists it) before the second one probes,
  // so the second is the one that renames; a fixed pause was too short on a loaded machine.
  std::vector<std::string> first;
  for (int i = 0; i < 120 && first.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    first = browse(1, bus1);
  }
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(node(2, bus2).call("lan_start"));
  std::vector<std::string> seen;
  // Probing and the rename after the collision take a few seconds, more on a loaded machine.
  for (int i = 0; i < 120 && seen.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    seen = browse(2, bus2);
  }
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> names;
  // Keeps the text before the service type: "=;eth0;IPv4;Quillomer;_localsend._tcp;..." gives
  // "=;eth0;IPv4;Quillomer". Two records of the same name would collapse into one entry and fail
  // the comparison below.
  for (const auto& line : seen) names.insert(line.substr(0, line.find(";_localsend")));
  // The escapes are decimal: \032 is a space and \035 a number sign, so the second name reads
  // "Quillomer #2".
  EXPECT_EQ(names, (std::set<std::string>{"=;eth0;IPv4;Quillomer", "=;eth0;IPv4;Quillomer\\032\\0352"}));  // avahi-browse -p escapes " #"
}

TEST_F(MdnsTest, WithoutADaemonDiscoveryStillWorksAndOneLineIsLogged) {
  // Nothing creates a socket at this path, so connecting to the bus fails while the rest of the
  // network works.
  auto& n = node(1, "unix:path=" + (root / "no-such-bus").string());
  auto started = n.call("lan_start");
  ASSERT_TRUE(started && started->as_object().contains("ok"));
  EXPECT_EQ(started->at("ok").at("ips"), json::parse(R"(["192.168.77.1"])"));
  ASSERT_TRUE(n.call("lan_refresh"));
  // Read after lan_refresh, so a second complaint caused by the refresh would be counted too.
  const std::string log = lantest::run_text("cat " + (root / "home1" / "com.quillomer.desktop" / "logs" / "app.log").string());
  size_t lines = 0;
  // Counts occurrences of the word, not line ends. Stepping one character past each match lets the
  // next search find the following one.
  for (size_t at = 0; (at = log.find("mDNS", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
