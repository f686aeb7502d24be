// End to end: two headless nodes of the program in two rig namespaces find each other and send
// files both ways, each offer accepted by the receiving user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "lan/rig.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

// Drives one child process: commands go out as JSON objects carrying an id, and answers and events
// are picked out of the lines it has printed. An answer is matched by id alone, so a test must
// give a node a fresh id for each command; two different nodes may use the same ids.
class Node {
 public:
  // The node gets its own data folder and home, so two nodes on one machine share no identity,
  // inbox or history. The session bus address names a path that is not created, which keeps the
  // node off the desktop's real bus. The folder must exist before the process starts.
  Node(const lantest::Rig& rig, int host, const fs::path& home) : home_(home) {
    fs::create_directories(home);
    process_ = std::make_unique<lantest::LineProcess>(
        rig.in(host, {"env", "XDG_DATA_HOME=" + home.string(), "HOME=" + home.string(),
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(), QUILLOMER_LAN_NODE}));
  }
  // Returns without waiting for the answer, so a test can let the other node act in between and
  // collect the result later with answer().
  void call(int id, const std::string& cmd, json::object args = {}) {
    process_->send(json::object{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // Scans the lines from the beginning on each round, so an answer that came before this call is
  // still found. Gives nullopt once the limit has passed, which callers must check before reading
  // it.
  std::optional<json::value> answer(int id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : process_->lines())
        if (l.is_object() && l.as_object().contains("id") && l.at("id") == id) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // The optional match sees the event's payload rather than the whole line; without one, the name
  // is enough. It is captured by value, so the predicate owns its copy for the whole wait.
  std::optional<json::value> event(const std::string& name, std::function<bool(const json::value&)> match = nullptr) {
    return process_->wait_for(name, [match](const json::object& o) { return !match || match(o.at("payload")); },
                              std::chrono::seconds(30));
  }
  // What the node said, one line each, for a failure message: when an awaited event never comes,
  // the other side's answer and events say where the exchange stopped.
  std::string said() const {
    std::string out;
    // Cut at 300 bytes a line, so a long peer or history list cannot bury the lines that matter in
    // a failure message.
    for (const auto& l : process_->lines()) out += json::serialize(l).substr(0, 300) + "\n";
    return out;
  }
  fs::path inbox() const { return home_ / "com.quillomer.desktop" / "lan-inbox"; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::unique_ptr<lantest::LineProcess> process_;
};

// A file that is missing or cannot be opened reads as an empty string, so a transfer that did not
// arrive shows up as a failed comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LanTwoNodes, SendFilesBothWays) {
  lantest::Rig rig(2);
  if (!rig.ok()) GTEST_SKIP() << "network namespaces need root";
  std::random_device rd;
  const fs::path base = fs::temp_directory_path() / ("quillomer-two-" + std::to_string(rd()));
  // Removed once both nodes have ended (declared before them): a running node's history writer
  // may still be replacing its file while the folder is removed.
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      // The error code overload keeps a failed removal from throwing out of a destructor.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{base};
  Node a(rig, 1, base / "a"), b(rig, 2, base / "b");
  a.call(1, "lan_start");
  b.call(1, "lan_start");
  auto started_a = a.answer(1), started_b = b.answer(1);
  // The answer must be present and hold "ok" before the fingerprint is read below; at() would
  // throw on an error answer.
  ASSERT_TRUE(started_a && started_a->as_object().contains("ok"));
  ASSERT_TRUE(started_b && started_b->as_object().contains("ok"));
  const std::string fa(started_a->at("ok").at("fingerprint").as_string());
  const std::string fb(started_b->at("ok").at("fingerprint").as_string());
  // Builds a matcher for the peers event that is satisfied once the list holds this fingerprint.
  // Lists sent before the other node was found are passed over and the wait goes on.
  auto knows = [](const std::string& fp) {
    return [fp](const json::value& p) {
      for (const auto& peer : p.at("peers").as_array())
        if (peer.at("id") == fp.c_str()) return true;
      return false;
    };
  };
  ASSERT_TRUE(a.event("lan://peers", knows(fb)));
  ASSERT_TRUE(b.event("lan://peers", knows(fa)));

  // A sends a file and a text to B.
  std::string bytes(300'000, '\0');
  // The pattern repeats after 251 bytes (0, 31, 62 and so on, with 9 * 31 = 279 giving 28). That
  // length is no divisor of power-of-two block sizes, so a lost or swapped block changes the
  // content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const fs::path file = a.home() / "图片.bin";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the node is asked to send it.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  a.call(2, "lan_send",
         json::object{{"peerId", fb},
                      {"files", json::array{json::object{{"path", file.string()}, {"name", "图片.bin"}},
                                            json::object{{"text", "你好，邻座"}, {"name", "留言.txt"}}}}});
  // A's answer to lan_send carries B's decision, so it is collected after B has responded; asking
  // for it first would just use up the time limit.
  auto offer = b.event("lan://incoming");
  ASSERT_TRUE(offer) << "A said:\n" << a.said() << "B said:\n" << b.said();
  EXPECT_EQ(offer->at("payload").at("peer").at("id"), fa.c_str());
  EXPECT_TRUE(b.event("tray://notification"));
  b.call(2, "lan_respond", json::object{{"sessionId", offer->at("payload").at("sessionId")}, {"accept", true}});
  auto sent = a.answer(2);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("ok"), json::value(nullptr)) << json::serialize(*sent);
  EXPECT_TRUE(b.event("lan://incoming-clear"));
  EXPECT_EQ(slurp(b.inbox() / "图片.bin"), bytes);
  EXPECT_EQ(slurp(b.inbox() / "留言.txt"), "你好，邻座");
  EXPECT_TRUE(a.event("lan://outgoing", [](const json::value& p) { return p.at("status") == "done"; }));

  // B sends back; A declines the first offer and accepts the second.
  const fs::path back = b.home() / "reply.txt";
  std::ofstream(back) << "回信";
  // The name is left empty, and the file still arrives as reply.txt, taken from the path. The same
  // arguments serve both offers, since call() takes its own copy.
  json::object args{{"peerId", fa}, {"files", json::array{json::object{{"path", back.string()}, {"name", ""}}}}};
  b.call(3, "lan_send", args);
  auto first = a.event("lan://incoming");
  ASSERT_TRUE(first);
  a.call(3, "lan_respond", json::object{{"sessionId", first->at("payload").at("sessionId")}, {"accept", false}});
  auto declined = b.answer(3);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->at("error"), "对方没有收下");
  b.call(4, "lan_send", args);
  // Excluding the first session id makes sure the declined offer cannot be taken for the new one.
  auto second = a.event("lan://incoming", [&](const json::value& p) { return p.at("sessionId") != first->at("payload").at("sessionId"); });
  ASSERT_TRUE(second);
  a.call(4, "lan_respond", json::object{{"sessionId", second->at("payload").at("sessionId")}, {"accept", true}});
  auto accepted = b.answer(4);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->at("ok"), json::value(nullptr)) << json::serialize(*accepted);
  EXPECT_EQ(slurp(a.inbox() / "reply.txt"), "回信");
}

}  // namespace
