// The headless node: the program's commands through the real dispatcher, events as JSON lines.
#include <filesystem>
#include <random>

#include "rig.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

TEST(LanNode, AnswersCommandsAndWritesEventsAsLines) {
  std::random_device rd;
  const fs::path home = fs::temp_directory_path() / ("quillomer-node-" + std::to_string(rd()));
  fs::create_directories(home);
  // The node's own data folder; no Secret Service on its (absent) bus: the key goes to a file.
  lantest::LineProcess node({"env", "XDG_DATA_HOME=" + home.string(), "HOME=" + home.string(),
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), QUILLOMER_LAN_NODE});
  node.send(json::object{{"id", 1}, {"cmd", "lan_history"}});
  node.send(json::object{{"id", 2}, {"cmd", "lan_start"}});
  node.send(json::object{{"id", 3}, {"cmd", "no_such_command"}});
  auto has_id = [](int n) { return [n](const json::object& o) { return o.contains("id") && o.at("id") == n; }; };
  // Answers carry no "event" key: wait on the lines directly.
  auto answer = [&](int n) -> std::optional<json::value> {
    for (int i = 0; i < 100; ++i) {
      for (const auto& l : node.lines())
        if (l.is_object() && has_id(n)(l.as_object())) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  };
  auto history = answer(1);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->at("error"), json::value("邻座还没启动"));
  auto started = answer(2);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->as_object().contains("ok")) << json::serialize(*started);
  const auto state = json::parse(lantest::run_text("cat " + (home / "com.quillomer.desktop" / "lan-state.json").string()));
  EXPECT_EQ(started->at("ok").at("fingerprint"), state.at("fingerprint"));
  EXPECT_EQ(state.at("keyPem"), json::value("file:lan-state.key"));
  auto unknown = answer(3);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->at("error"), json::value("Command no_such_command not found"));
  auto visible = node.wait_for("lan://visible");
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->at("payload"), json::parse(R"({"visible":true})"));
  ASSERT_TRUE(node.wait_for("lan://history"));
  std::error_code ec;  // the node still runs: its history writer may be replacing its file
  fs::remove_all(home, ec);
}

}  // namespace
