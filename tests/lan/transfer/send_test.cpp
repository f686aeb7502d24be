// Sending to the Python LocalSend peer (127.0.0.2:53318 in the test's loopback-only namespace).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "lan/identity.hpp"
#include "lan/transfer/transfer_fixture.hpp"

namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using lantest::run;

class SendTest : public lantest::TransferTest {
 protected:
  // The service starts first, then the peer process, whose "ready" line gives its fingerprint.
  // With multicast off the two do not find each other, so the peer is written straight into the
  // service's state under that fingerprint, the id that "lan_send" looks up.
  void SetUp() override {
    TransferTest::SetUp();
    start();
    peer = std::make_unique<lantest::LineProcess>(std::vector<std::string>{
        "python3", lantest::source_path("tests/lan/peer/peer.py"), "--ip", "127.0.0.2", "--port", "53318",
        "--no-multicast", "--source", "127.0.0.2", "--alias", "Py"});
    auto ready = peer->wait_for("ready");
    ASSERT_TRUE(ready);
    peer_id = std::string(ready->at("fingerprint").as_string());
    with_state([&](lan::LanState& st) {
      lan::LanPeer p;
      p.id = peer_id;
      p.alias = "Py";
      p.ip = "127.0.0.2";
      p.port = 53318;
      st.peers[peer_id] = p;
    });
  }
  void TearDown() override {
    peer.reset();
    TransferTest::TearDown();
  }

  // Changes the peer's behaviour and returns once the peer has confirmed it, so the next send
  // meets the new keys. The confirmations are counted before the command goes out, because those
  // of earlier scripts are still among the lines.
  void script(json::object keys) {
    const std::size_t before = count("scripted");
    keys["cmd"] = "script";
    peer->send(keys);
    wait_lines("scripted", before + 1);
  }
  // Lines that are not objects or carry no "event" are passed over; contains() comes before at(),
  // which would throw on a missing key.
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (const auto& l : peer->lines())
      if (l.is_object() && l.as_object().contains("event") && l.at("event") == event.c_str()) ++n;
    return n;
  }
  // The matching lines since the peer started, oldest first: back() is the newest, and an index
  // counts from the start of the test, not from the last script.
  std::vector<json::object> lines(const std::string& event) {
    std::vector<json::object> out;
    for (const auto& l : peer->lines())
      if (l.is_object() && l.as_object().contains("event") && l.at("event") == event.c_str()) out.push_back(l.as_object());
    return out;
  }
  // Polls every 5 ms and gives up silently after 10 seconds, so a caller that depends on the lines
  // has to check their number itself.
  void wait_lines(const std::string& event, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count(event) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Blocks until the send has ended, so callers can check the final events and the history right
  // after it. Without a PIN the "pin" key is left out altogether, not sent as null.
  bridge::Answer send(json::array files, std::optional<std::string> pin = std::nullopt) {
    json::object args{{"peerId", peer_id}, {"files", std::move(files)}};
    if (pin) args["pin"] = *pin;
    return call("lan_send", std::move(args));
  }
  // The list is copied into the task. The future of std::async waits in its destructor, so a test
  // that leaves early on a failed ASSERT still lets the send end before TearDown takes the peer
  // and the service away.
  std::future<bridge::Answer> send_async(json::array files) {
    return std::async(std::launch::async, [this, files] { return send(files); });
  }
  // Sets only the length: the file reads as zeros and its bytes are not written, so sizes of 2 or
  // 3 GiB cost next to no time.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    fs::path p = root() / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return p;
  }
  // A blank name makes the offer use the file's own: data.bin passed with two spaces as its name
  // is expected in the offer as "data.bin".
  json::object path_item(const fs::path& p, const std::string& name = "") {
    return json::object{{"path", p.string()}, {"name", name}};
  }
  // The statuses in the order they were sent out, across all sends since the last events->clear().
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events->named("lan://outgoing")) out.emplace_back(e.at("status").as_string());
    return out;
  }

  std::unique_ptr<lantest::LineProcess> peer;
  std::string peer_id;
};

// One send of a text, a file of 100,000 bytes and an empty file, followed from the offer through
// the uploads to the events and records.
TEST_F(SendTest, OfferUploadAndRecords) {
  auto hundred_k = root() / "data.bin";
  testsupport::spit(hundred_k, std::string(100'000, 'd'));
  auto empty = root() / "empty.txt";
  testsupport::spit(empty, "");
  auto done = send(json::array{json::object{{"text", "你好"}, {"name", "note.txt"}}, path_item(hundred_k, "  "),
                               path_item(empty, "空.txt")});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  auto prepare = lines("prepare-upload");
  ASSERT_EQ(prepare.size(), 1u);
  // The offer: this device's record (no announce), FileDtos without sha256, no PIN query.
  const auto& req = prepare[0].at("request").as_object();
  // Compared as serialized text, so an added, missing or reordered key fails as well as a wrong
  // value.
  EXPECT_EQ(json::serialize(req.at("info")),
            R"({"alias":"未命名","version":"2.0","deviceModel":"Quillomer","deviceType":"desktop","fingerprint":")" +
                fingerprint + R"(","port":53317,"protocol":"https","download":false})");
  EXPECT_TRUE(prepare[0].at("query").as_object().empty());
  // The keys of the files are not known beforehand, so the names are gathered in a set and
  // compared without regard to order.
  std::set<std::string> names;
  for (const auto& [key, dto] : req.at("files").as_object()) {
    EXPECT_EQ(dto.at("id").as_string(), key);
    EXPECT_FALSE(dto.as_object().contains("sha256"));
    names.insert(std::string(dto.at("fileName").as_string()));
    if (dto.at("fileName") == "data.bin") {
      EXPECT_EQ(dto.at("fileType"), "application/octet-stream");
    }
    if (dto.at("fileName") == "note.txt") {
      EXPECT_EQ(dto.at("fileType"), "text/plain");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"note.txt", "data.bin", "空.txt"}));
  auto uploads = lines("upload");
  ASSERT_EQ(uploads.size(), 3u);
  // Each upload is recognised by its size, which differs for all three: 100,000 bytes arrive as
  // 65,536 + 34,464, the empty file as a body without pieces, and the text as 6 bytes, three in
  // UTF-8 for each of its two characters.
  for (const auto& u : uploads) {
    EXPECT_TRUE(u.at("chunked").as_bool());
    std::vector<std::int64_t> pieces;
    for (const auto& p : u.at("pieces").as_array()) pieces.push_back(p.to_number<std::int64_t>());
    if (u.at("size") == 100'000) {
      EXPECT_EQ(pieces, (std::vector<std::int64_t>{65'536, 34'464}));
    }
    if (u.at("size") == 0) {
      EXPECT_TRUE(pieces.empty());
    }
    if (u.at("size") == 6) {
      EXPECT_EQ(u.at("text"), "你好");
    }
  }
  auto seen = statuses();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "waiting");
  EXPECT_EQ(seen.back(), "done");
  auto last = events->named("lan://outgoing").back();
  EXPECT_EQ(last.at("received"), last.at("total"));
  // 6 bytes of text + 100,000 + 0 = 100,006.
  EXPECT_EQ(last.at("total").to_number<std::int64_t>(), 100'006);
  auto h = history();
  ASSERT_EQ(h.size(), 3u);
  for (const auto& t : h) {
    EXPECT_EQ(t.status, "done");
    EXPECT_EQ(t.direction, "out");
    EXPECT_TRUE(t.path);
  }
  // Progress of the files: "out", the last report of each carrying its whole size.
  bool full = false;
  for (const auto& p : events->named("lan://progress"))
    if (p.at("direction") == "out" && p.at("received").to_number<std::int64_t>() == 100'000) full = true;
  EXPECT_TRUE(full);
  // The text was staged in lan-outbox under its name; a second one of that name gets " (2)" there
  // but is offered under its own name.
  ASSERT_TRUE(send(json::array{json::object{{"text", "b"}, {"name", "note.txt"}}}));
  EXPECT_TRUE(fs::exists(data_dir() / "lan-outbox" / "note (2).txt"));
  // Searches the whole raw request, so the staged name is noticed in whichever field it might turn
  // up.
  EXPECT_EQ(lines("prepare-upload").back().at("raw").as_string().find("note (2)"), std::string::npos);
}

// Files read in several blocks (1 MiB each, the next read while one is sent) arrive whole and in
// order, in pieces of 65,536 bytes; sizes around the blocks' edges.
TEST_F(SendTest, FilesOfSeveralBlocksArriveWhole) {
  // One byte under a block, exactly one, one byte over, and 3,211,269 bytes: three full blocks and
  // a fourth holding one whole piece and 5 bytes. The sizes must differ, since they are also the
  // keys by which uploads are matched to digests.
  const std::uint64_t sizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (3u << 20) + 65'536 + 5};
  json::array items;
  std::map<std::uint64_t, std::string> digests;
  for (auto size : sizes) {
    std::string data(size, '\0');
    // The pattern repeats only every 2 MiB, so neighbouring 1 MiB blocks differ. Swapping two
    // neighbours, or sending one in place of the next, changes the digest; a constant fill would
    // hide both.
    for (std::uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto p = root() / ("blocks-" + std::to_string(size) + ".bin");
    testsupport::spit(p, data);
    digests[size] = lan::sha256_hex(data);
    items.push_back(path_item(p));
  }
  auto done = send(items);
  ASSERT_TRUE(done) << done.error();
  auto uploads = lines("upload");
  ASSERT_EQ(uploads.size(), std::size(sizes));
  for (const auto& u : uploads) {
    const auto size = u.at("size").to_number<std::uint64_t>();
    SCOPED_TRACE(size);
    ASSERT_TRUE(digests.contains(size));
    EXPECT_EQ(u.at("sha256"), json::value(digests[size]));
    const auto& pieces = u.at("pieces").as_array();
    // Division rounded up: 1,048,577 bytes need 17 pieces, 16 full ones and one of a single byte.
    // Only the last piece may be short, so the loop below stops before it.
    ASSERT_EQ(pieces.size(), (size + 65'535) / 65'536);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].to_number<std::int64_t>(), 65'536);
  }
}

TEST_F(SendTest, RefusalTable) {
  auto file = root() / "a.txt";
  testsupport::spit(file, "abc");
  // The rows depend on their order, as the peer keeps keys that a row does not name. "pin missing,
  // an endless answer" sets only the body and takes "prepare": "pin" from the row before it; the
  // last row likewise still has "accept". Moving or removing a row can change what the following
  // ones test.
  struct Case {
    const char* name;
    json::object script;
    std::optional<std::string> pin;
    std::optional<std::string> answer;  // error text; nullopt for null
    const char* status;                 // last "lan://outgoing" status, "" for none
    // True asks for exactly one new record, marked "rejected". False does not promise an unchanged
    // history; that is checked only for the rows that ask for a PIN.
    bool rejected_record;
  } cases[] = {
      {"pin missing", {{"prepare", "pin"}, {"pin", "12 34"}}, std::nullopt, std::nullopt, "", false},
      {"pin wrong", {{"prepare", "pin"}, {"pin", "12 34"}}, "1234", std::nullopt, "", false},
      {"pin right", {{"prepare", "pin"}, {"pin", "12 34"}}, "12 34", std::nullopt, "done", false},
      {"declined", {{"prepare", "decline"}}, std::nullopt, "对方没有收下", "rejected", true},
      {"busy", {{"prepare", "busy"}}, std::nullopt, "对方正忙，稍后再发", "failed", false},
      {"204", {{"prepare", "status"}, {"status", 204}}, std::nullopt, "发送失败 (204)", "failed", false},
      {"500", {{"prepare", "status"}, {"status", 500}}, std::nullopt, "发送失败 (500)", "failed", false},
      // Refusals and upload answers are taken by their status: a long body, or one that never
      // ends, changes nothing.
      {"pin missing, a long answer", {{"prepare", "pin"}, {"answerBody", "long"}}, std::nullopt, std::nullopt, "", false},
      {"pin missing, an endless answer", {{"answerBody", "endless"}}, std::nullopt, std::nullopt, "", false},
      {"declined, a long answer", {{"prepare", "decline"}, {"answerBody", "long"}}, std::nullopt, "对方没有收下", "rejected", true},
      {"declined, an endless answer", {{"answerBody", "endless"}}, std::nullopt, "对方没有收下", "rejected", true},
      {"busy, a long answer", {{"prepare", "busy"}, {"answerBody", "long"}}, std::nullopt, "对方正忙，稍后再发", "failed", false},
      {"busy, an endless answer", {{"answerBody", "endless"}}, std::nullopt, "对方正忙，稍后再发", "failed", false},
      {"uploaded, a long answer", {{"prepare", "accept"}, {"answerBody", "long"}}, std::nullopt, std::nullopt, "done", false},
      {"uploaded, an endless answer", {{"answerBody", "endless"}}, std::nullopt, std::nullopt, "done", false},
      {"upload refused, a long answer", {{"failUpload", json::array{"a.txt"}}, {"answerBody", "long"}}, std::nullopt,
       "upload 500 Internal Server Error", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    // Events are cleared for each row, but the history is not, so records are compared with the
    // number before the send.
    events->clear();
    const auto before = history().size();
    auto r = send(json::array{path_item(file, "a.txt")}, c.pin);
    if (c.answer) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.answer);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    auto seen = statuses();
    if (*c.status) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), c.status);
    }
    // Picks the rows that should end in a PIN question. "pin right" also starts with "pin" but
    // expects "done", so it is left out; a new row of this kind needs both the name prefix and the
    // empty status.
    const bool pin_asked = std::string(c.name).starts_with("pin") && !*c.status;
    EXPECT_EQ(events->named("lan://pin-required").size(), pin_asked ? 1u : 0u);
    if (pin_asked) {
      EXPECT_TRUE(seen.size() == 1 && seen[0] == "waiting");  // no outgoing event of its own
      EXPECT_EQ(events->named("lan://pin-required")[0].at("peerId").as_string(), peer_id);
      EXPECT_EQ(history().size(), before);
    }
    if (c.rejected_record) {
      auto h = history();
      ASSERT_EQ(h.size(), before + 1);
      // The history is newest first, so index 0 is the record of this row.
      EXPECT_EQ(h[0].status, "rejected");
      EXPECT_EQ(h[0].size, 3u);
      EXPECT_EQ(h[0].fileName, "a.txt");
      EXPECT_TRUE(h[0].finishedAt);
    }
    // Whatever the outcome, a PIN question included, no outgoing transfer may remain in the state.
    with_state([](lan::LanState& st) { EXPECT_FALSE(st.outgoing); });
  }
  // Index 2 is the third row, "pin right". The space in the PIN has to survive the trip through
  // the query.
  EXPECT_EQ(lines("prepare-upload")[2].at("query").at("pin"), "12 34");
}

TEST_F(SendTest, LimitsSubsetAndFailures) {
  auto a = root() / "a.txt", b = root() / "b.txt", c = root() / "c.txt";
  testsupport::spit(a, "aaa");
  testsupport::spit(b, "bbbb");
  testsupport::spit(c, "ccccc");
  json::array eleven;
  // The same path eleven times: entries are counted, not distinct files.
  for (int i = 0; i < 11; ++i) eleven.push_back(path_item(a));
  EXPECT_EQ(send(eleven).error(), "一次最多 10 个文件");
  EXPECT_TRUE(events->named("lan://outgoing").empty());
  // An empty list leaves nothing to offer and gets the same answer as a list whose only file is
  // too large.
  EXPECT_EQ(send(json::array{}).error(), "超过 2 GB，请拆开再发");
  EXPECT_EQ(send(json::array{path_item(root())}).error(), "源不是普通文件");
  EXPECT_EQ(send(json::array{path_item(root() / "missing")}).error(), "源不是普通文件");
  // Both the peer and the list are wrong here, and the answer is about the peer.
  EXPECT_EQ(call("lan_send", json::object{{"peerId", "gone"}, {"files", json::array{}}}).error(), "对方已经离开");
  // A text without a name fits neither accepted form, text with name or path with name. Only a
  // part of the message is compared.
  auto odd = call("lan_send", json::object{{"peerId", peer_id}, {"files", json::array{json::object{{"text", "x"}}}}});
  EXPECT_NE(odd.error().find("data did not match any variant of untagged enum LanSendFile"), std::string::npos);

  // 3 GiB (sparse) and 1 MB: one error event, only the small file offered, the total counts both.
  auto huge = sparse("huge.bin", 3ULL << 30);
  auto mega = sparse("mega.bin", 1'000'000);
  auto exact = sparse("exact.bin", 2'147'483'648ULL);
  events->clear();
  ASSERT_TRUE(send(json::array{path_item(huge), path_item(mega)}));
  EXPECT_EQ(events->named("lan://error").size(), 1u);
  EXPECT_EQ(events->named("lan://error")[0].at("message"), "超过 2 GB，请拆开再发");
  EXPECT_EQ(lines("prepare-upload").back().at("request").at("files").as_object().size(), 1u);
  auto outgoing = events->named("lan://outgoing");
  EXPECT_EQ(outgoing.back().at("total").to_number<std::uint64_t>(), (3ULL << 30) + 1'000'000);
  EXPECT_EQ(outgoing.back().at("status"), "done");
  // Alone, the oversized file makes the call itself fail; above, next to a file that could go, it
  // gave an error event and the call succeeded.
  EXPECT_EQ(send(json::array{path_item(huge)}).error(), "超过 2 GB，请拆开再发");
  // Exactly 2^31 bytes is offered (declined here, so nothing is uploaded).
  script({{"prepare", "decline"}});
  EXPECT_EQ(send(json::array{path_item(exact)}).error(), "对方没有收下");
  EXPECT_EQ(lines("prepare-upload").back().at("request").at("files").as_object().size(), 1u);

  // The second of three files fails: the first stays "done", the third is not tried.
  const auto uploads_before = lines("upload").size();
  // "accept" has to be named again, because the peer would otherwise go on declining from the
  // script above.
  script({{"prepare", "accept"}, {"failUpload", json::array{"b.txt"}}});
  events->clear();
  const auto before = history().size();
  auto failed = send(json::array{path_item(a), path_item(b), path_item(c)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upload 500 Internal Server Error");
  auto h = history();
  ASSERT_EQ(h.size(), before + 2);  // a done, b failed, no record for c
  EXPECT_EQ(h[0].fileName, "b.txt");
  EXPECT_EQ(h[0].status, "failed");
  EXPECT_EQ(h[0].error, std::optional<std::string>("upload 500 Internal Server Error"));
  EXPECT_EQ(h[1].fileName, "a.txt");
  EXPECT_EQ(h[1].status, "done");
  EXPECT_EQ(statuses().back(), "failed");
  // Only a.txt adds a line: the peer reports no "upload" for the b.txt it refused, and c.txt was
  // not sent.
  EXPECT_EQ(lines("upload").size(), uploads_before + 1);
}

// The peer takes only b.txt out of three. That counts as success: the files left out get neither
// an upload nor a record, and the last status is "done".
TEST_F(SendTest, SubsetOfThree) {
  auto a = root() / "a.txt", b = root() / "b.txt", c = root() / "c.txt";
  testsupport::spit(a, "aaa");
  testsupport::spit(b, "bbbb");
  testsupport::spit(c, "ccccc");
  script({{"prepare", "subset"}, {"subset", json::array{"b.txt"}}});
  auto r = send(json::array{path_item(a), path_item(b), path_item(c)});
  ASSERT_TRUE(r) << r.error();
  auto uploads = lines("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("text"), "bbbb");
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].fileName, "b.txt");
  EXPECT_EQ(h[0].status, "done");
  EXPECT_EQ(statuses().back(), "done");
  // An answer accepting nothing is the peer's 204: a failure of its own row.
  script({{"subset", json::array{}}});
  // The script changed only the list; "prepare" is still "subset" from the start of the test.
  EXPECT_EQ(send(json::array{path_item(a)}).error(), "发送失败 (204)");
}

TEST_F(SendTest, CancelWhileWaitingAndMidUpload) {
  auto file = root() / "a.txt";
  testsupport::spit(file, "abc");
  // The peer holds its answer to the offer for 3 seconds, which leaves time for the second send
  // and the cancel.
  script({{"holdMs", 3000}});
  auto pending = send_async(json::array{path_item(file)});
  // Waits for the first status, so that the second send really finds one under way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (statuses().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second send while the first waits.
  EXPECT_EQ(send(json::array{path_item(file)}).error(), "正在发送，请稍候");
  // Before the peer has answered there is no session id, so "pending" stands in its place, also in
  // the cancel that reaches the peer.
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", "pending"}}));
  auto r = pending.get();
  // A cancelled send answers as a success; the cancel shows in the event. Cancelled before the
  // peer accepted, it leaves no record.
  ASSERT_TRUE(r) << r.error();
  auto last = events->named("lan://outgoing").back();
  EXPECT_EQ(last.at("status"), "cancelled");
  EXPECT_EQ(last.at("sessionId"), "pending");
  EXPECT_EQ(last.at("error"), "已取消");
  EXPECT_TRUE(history().empty());
  wait_lines("cancel", 1);
  ASSERT_EQ(lines("cancel").size(), 1u);
  EXPECT_EQ(lines("cancel")[0].at("sessionId"), "pending");

  // Mid-upload: a slow reader; the cancel stops the body before its next piece.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // the held answer has gone out
  // holdMs is set back to 0 because it would otherwise delay this offer too. The slow reader keeps
  // the upload running long enough to be cancelled.
  script({{"holdMs", 0}, {"slowReadMs", 100}});
  auto big = sparse("big.bin", 64'000'000);
  // Drops the events of the first cancel, so that the statuses read below belong to the second
  // send.
  events->clear();
  auto running = send_async(json::array{path_item(big)});
  std::string session;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    bool moving = false;
    // "sending" with received above 0 means that the body is on its way, and the event then
    // carries the peer's session id, which the cancel needs.
    for (const auto& e : events->named("lan://outgoing"))
      if (e.at("status") == "sending" && e.at("received").to_number<std::uint64_t>() > 0) {
        moving = true;
        session = std::string(e.at("sessionId").as_string());
      }
    if (moving) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(call("lan_cancel", json::object{{"sessionId", session}}));
  auto stopped = running.get();
  ASSERT_TRUE(stopped) << stopped.error();
  auto h = history();
  // Unlike the cancel while waiting, one during the upload leaves a record.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].status, "cancelled");
  EXPECT_EQ(h[0].error, std::optional<std::string>("已取消"));
  auto out = events->named("lan://outgoing").back();
  EXPECT_EQ(out.at("status"), "cancelled");
  EXPECT_LT(out.at("received").to_number<std::uint64_t>(), 64'000'000u);
  // The body stopped well before its end: at most the pieces in flight went out.
  std::uint64_t max_sent = 0;
  for (const auto& p : events->named("lan://progress")) max_sent = std::max(max_sent, p.at("received").to_number<std::uint64_t>());
  EXPECT_LT(max_sent, 64'000'000u);
  // The second cancel line; the first came from the cancelled offer above.
  wait_lines("cancel", 2);
  EXPECT_GE(lines("cancel").size(), 2u);
  EXPECT_EQ(lines("cancel").back().at("sessionId").as_string(), session);
  script({{"slowReadMs", 0}});
}

// The other direction, with the peer as sender and this service as receiver.
TEST_F(SendTest, PeerSendsToThisDevice) {
  // The LocalSend peer offers two texts from 127.0.0.2; the user accepts; both arrive whole.
  peer->send(json::object{{"cmd", "send"}, {"ip", "127.0.0.1"}, {"port", 53317}, {"fingerprint", fingerprint},
                          {"files", json::array{json::object{{"name", "一.txt"}, {"text", "第一"}},
                                                json::object{{"name", "two.md"}, {"text", "second"}}}}});
  // The offer stays open until it is answered, and the session id for that answer comes only from
  // this event.
  auto incoming = wait_events("lan://incoming", 1);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].at("peer").at("ip"), "127.0.0.2");
  EXPECT_TRUE(call("lan_respond", json::object{{"sessionId", incoming[0].at("sessionId")}, {"accept", true}}));
  // The peer prints "sent" when it has finished; reading the inbox sooner could find files missing
  // or half written.
  wait_lines("sent", 1);
  EXPECT_EQ(slurp(inbox() / "一.txt"), "第一");
  EXPECT_EQ(slurp(inbox() / "two.md"), "second");
  EXPECT_EQ(wait_events("lan://incoming-clear", 1).size(), 1u);
  for (const auto& u : lines("uploaded")) EXPECT_EQ(u.at("result").at("status"), 200);
}

}  // namespace
