// The transfer history: the document's bytes, the reader's rules, adding and closing records,
// records left open by an earlier run, and saves that overtake each other.
#include "lan/safe_write.hpp"
#include "lan/transfers.hpp"
#include "lan_fixture.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using lantest::run;
using testsupport::slurp;
using testsupport::spit;

// Values follow from n, so a check can tell records apart: 1 gives id-1, "in", size 1 and
// createdAt 1001, while 2 gives id-2 and "out". Path, error and finishedAt stay unset. A negative
// n would wrap in the unsigned fields.
lan::LanTransfer record(int n, std::string status = "done") {
  lan::LanTransfer t;
  t.id = "id-" + std::to_string(n);
  t.direction = n % 2 ? "in" : "out";
  t.peerAlias = "同事";
  t.peerId = "fp";
  t.fileName = "文件" + std::to_string(n) + ".txt";
  t.size = static_cast<std::uint64_t>(n);
  t.status = std::move(status);
  t.createdAt = 1000 + static_cast<std::uint64_t>(n);
  return t;
}

// Gives the history tests a started service and a view of the saved document. Tests that plant a
// file do so before start(), because starting the service is what loads the history.
class HistoryTest : public lantest::LanTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The handle is
  // dereferenced regardless, so a failed start has to be read from the first failure reported.
  lan::Service start() {
    auto started = call("lan_start", json::object{});
    EXPECT_TRUE(started) << started.error();
    return *lan::lan_handle();
  }
  // The document once the writer has saved what it was handed.
  json::value doc() {
    lan::flush_history();
    return json::parse(slurp(data_dir() / "lan-transfers.json"));
  }
};

// Pins the exact bytes: key order, two-space indent, names left as UTF-8 and no newline at the
// end. One record has its optional fields filled and the other has none, which shows that unset
// fields are left out and not written as null.
TEST_F(HistoryTest, DocumentBytes) {
  lan::LanTransfer full = record(1);
  full.path = "/data/lan-inbox/文件1.txt";
  full.error = "对方取消了发送";
  full.finishedAt = 2000;
  lan::LanTransfer bare = record(2, "sending");
  ASSERT_TRUE(lan::save_transfers({full, bare}));
  EXPECT_EQ(slurp(data_dir() / "lan-transfers.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"id-1\",\n"
            "      \"direction\": \"in\",\n"
            "      \"peerAlias\": \"同事\",\n"
            "      \"peerId\": \"fp\",\n"
            "      \"fileName\": \"文件1.txt\",\n"
            "      \"size\": 1,\n"
            "      \"path\": \"/data/lan-inbox/文件1.txt\",\n"
            "      \"status\": \"done\",\n"
            "      \"error\": \"对方取消了发送\",\n"
            "      \"createdAt\": 1001,\n"
            "      \"finishedAt\": 2000\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"id-2\",\n"
            "      \"direction\": \"out\",\n"
            "      \"peerAlias\": \"同事\",\n"
            "      \"peerId\": \"fp\",\n"
            "      \"fileName\": \"文件2.txt\",\n"
            "      \"size\": 2,\n"
            "      \"status\": \"sending\",\n"
            "      \"createdAt\": 1002\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as [], unlike a filled one, and still replaces the document
  // saved before.
  ASSERT_TRUE(lan::save_transfers({}));
  EXPECT_EQ(slurp(data_dir() / "lan-transfers.json"), "{\n  \"version\": 1,\n  \"items\": []\n}");
}

// The limit of 200 applies to the file and not to the event. The cut keeps the front of the list,
// so id-0 to id-199 are stored and the last 50 are dropped.
TEST_F(HistoryTest, TwoHundredFiftyRecordsWriteTwoHundredAndEmitAll) {
  std::vector<lan::LanTransfer> list;
  for (int i = 0; i < 250; ++i) list.push_back(record(i));
  ASSERT_TRUE(lan::save_transfers(list));
  lan::emit_history(list);
  auto items = doc().at("items").as_array();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().at("id"), json::value("id-0"));
  EXPECT_EQ(items.back().at("id"), json::value("id-199"));
  auto sent = events->named("lan://history");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("items").as_array().size(), 250u);
}

// A single bad record makes the whole document unreadable; it is not skipped while its neighbours
// are kept. Unknown keys and null optionals are tolerated, but missing required fields, repeated
// keys and trailing text are not.
TEST_F(HistoryTest, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    int count;  // -1: unreadable
  };
  const std::string good = R"({"id":"a","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":1,"status":"done","createdAt":2})";
  // The order matters: entries 2 and 3 are read again by index after the loop. The array form
  // lists values in field order, so its last value, 3, is finishedAt. The unknown-keys case drops
  // the opening brace of the good record with substr(1) and puts a new start in front.
  const Case cases[] = {
      {"one record", R"({"version":1,"items":[)" + good + "]}", 1},
      {"white space around", " \n{\"version\":3,\"items\":[]}\n ", 0},
      {"null optionals",
       R"({"version":1,"items":[{"id":"a","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":1,"path":null,"status":"done","error":null,"createdAt":2,"finishedAt":null}]})",
       1},
      {"array form", R"({"version":1,"items":[["a","in","p","f","n",1,null,"done",null,2,3]]})", 1},
      {"unknown keys", R"({"version":1,"extra":true,"items":[{"x":1,)" + good.substr(1) + "]}", 1},
      {"negative size", R"({"version":1,"items":[{"id":"a","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":-1,"status":"done","createdAt":2}]})", -1},
      {"fractional size", R"({"version":1,"items":[{"id":"a","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":1.5,"status":"done","createdAt":2}]})", -1},
      {"missing status", R"({"version":1,"items":[{"id":"a","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":1,"createdAt":2}]})", -1},
      {"key twice", R"({"version":1,"items":[{"id":"a","id":"b","direction":"in","peerAlias":"p","peerId":"f","fileName":"n","size":1,"status":"done","createdAt":2}]})", -1},
      {"no version", R"({"items":[]})", -1},
      {"text after", R"({"version":1,"items":[]} x)", -1},
      {"not json", "garbage", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = lan::parse_transfers_document(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(parsed);
      // The same text is also tried as the stored file: the parser reports an error, while loading
      // turns it into an empty history.
      spit(data_dir() / "lan-transfers.json", c.text);
      EXPECT_TRUE(lan::load_transfers().empty());
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->size(), static_cast<size_t>(c.count));
    }
  }
  // A null must come back as an unset optional, not as an empty path or a zero time.
  auto nulls = lan::parse_transfers_document(cases[2].text);
  EXPECT_FALSE((*nulls)[0].path);
  EXPECT_FALSE((*nulls)[0].finishedAt);
  EXPECT_EQ((*lan::parse_transfers_document(cases[3].text))[0].finishedAt, std::optional<std::uint64_t>(3));
}

// Loading does not shorten a long history; the cut comes with the next change. The new record goes
// to the front, so 200 entries are id-9999 followed by id-0 to id-198.
TEST_F(HistoryTest, FiveHundredStoredRecordsLoadAndTheNextPushCutsToTwoHundred) {
  std::vector<lan::LanTransfer> list;
  for (int i = 0; i < 500; ++i) list.push_back(record(i));
  // The document is put together by hand because save_transfers would already have cut it to 200
  // records.
  json::object d{{"version", 1}, {"items", lan::transfers_value(list)}};
  spit(data_dir() / "lan-transfers.json", json::serialize(d));
  auto s = start();
  EXPECT_EQ(call("lan_history", json::object{})->as_array().size(), 500u);
  // run() waits for the coroutine to finish, so the list read below already holds the pushed
  // record. The result is the id of that record.
  auto id = run(lan::push_history(s, record(9999, "sending")));
  EXPECT_EQ(id, "id-9999");
  auto history = call("lan_history", json::object{});
  ASSERT_EQ(history->as_array().size(), 200u);
  EXPECT_EQ(history->as_array()[0].at("id"), json::value("id-9999"));
  EXPECT_EQ(history->as_array()[199].at("id"), json::value("id-198"));
  EXPECT_EQ(doc().at("items").as_array().size(), 200u);
}

// A record still "sending" or "receiving" in the file belongs to a run that has ended, so loading
// closes it as failed with a reason and a finish time. Records already closed must come through
// unchanged.
TEST_F(HistoryTest, RecordsLeftOpenByAnEarlierRunAreClosedAsInterrupted) {
  const std::uint64_t now = 1'700'000'000'000;
  // A fixed clock lets the finish time be compared exactly.
  lan::set_clock([now] { return now; });
  lan::LanTransfer done = record(1);
  // A finish time far from the clock's value would reveal a closed record being stamped again.
  done.finishedAt = 5;
  std::vector<lan::LanTransfer> list{record(2, "sending"), record(3, "receiving"), done};
  ASSERT_TRUE(lan::save_transfers(list));
  auto loaded = lan::load_transfers();
  ASSERT_EQ(loaded.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded[i].status, "failed");
    EXPECT_EQ(loaded[i].error, std::optional<std::string>("程序退出时传输中断"));
    EXPECT_EQ(loaded[i].finishedAt, std::optional<std::uint64_t>(now));
  }
  EXPECT_EQ(loaded[2], done);
  // The start sends the list as loaded.
  start();
  auto sent = events->named("lan://history");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("items").as_array()[0].at("status"), json::value("failed"));
}

// Covers how finishing a record treats its optional fields, two records with one id, and an id
// that is not in the list. The expected order is newest first, and finishing a record does not
// move it.
TEST_F(HistoryTest, PushAndFinish) {
  const std::uint64_t now = 1'700'000'000'000;
  lan::set_clock([now] { return now; });
  auto s = start();
  lan::LanTransfer a = record(1, "receiving");
  // Path and error are set beforehand so that finishing without either shows the difference
  // between them.
  a.path = "/x/a";
  a.error = "earlier";
  run(lan::push_history(s, a));
  run(lan::push_history(s, record(2, "sending")));
  lan::LanTransfer twin = record(2, "sending");
  twin.fileName = "older twin";
  {
    auto copy = call("lan_history", json::object{});
    ASSERT_EQ(copy->as_array().size(), 2u);
  }
  // The twin sits behind the first id-2.
  run([](lan::Service s, lan::LanTransfer t) -> lan::Task<void> {
    // The twin is added straight to the shared list under its lock, behind the others, giving
    // id-2, id-1, twin. Service and record are passed as parameters because those are copied into
    // the coroutine's frame, while captures would stay in the temporary lambda.
    auto st = co_await s->state.lock();
    st->transfers.push_back(t);
  }(s, twin));
  // Drops the events of the start and the two pushes, so the count at the end belongs to the three
  // finish calls.
  events->clear();

  // No error given: an earlier error goes; no path given: the earlier path stays.
  run(lan::finish_history(s, "id-1", "done", std::nullopt, std::nullopt));
  run(lan::finish_history(s, "id-2", "failed", std::string("网络断了"), std::string("/x/b")));
  // An unknown id changes no record and adds none, which is why three items remain below.
  run(lan::finish_history(s, "no-such-id", "done", std::nullopt, std::nullopt));
  auto items = doc().at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], json::parse(R"({"id":"id-2","direction":"out","peerAlias":"同事","peerId":"fp","fileName":"文件2.txt","size":2,"path":"/x/b","status":"failed","error":"网络断了","createdAt":1002,"finishedAt":1700000000000})"));
  EXPECT_EQ(items[1], json::parse(R"({"id":"id-1","direction":"in","peerAlias":"同事","peerId":"fp","fileName":"文件1.txt","size":1,"path":"/x/a","status":"done","createdAt":1001,"finishedAt":1700000000000})"));
  // Finishing stops at the first record with the id, so the twin further back is still open.
  EXPECT_EQ(items[2].at("status"), json::value("sending"));
  EXPECT_EQ(items[2].at("fileName"), json::value("older twin"));
  // Every call saved and emitted, the unknown id too.
  EXPECT_EQ(events->named("lan://history").size(), 3u);
  EXPECT_EQ(json::value(events->named("lan://history").back().at("items")), json::value(items));
}

// When the disk refuses the history, the running program keeps working from memory: the record is
// in the list and the event goes out although nothing was saved.
TEST_F(HistoryTest, AFailedSaveKeepsMemoryAndTheEvent) {
  auto s = start();
  fs::remove(data_dir() / "lan-transfers.json");
  // A folder under the file's own name makes replacing it fail, whatever rights the test runs
  // with. The direct save that follows proves the obstacle works before push_history is tried
  // against it.
  fs::create_directories(data_dir() / "lan-transfers.json");
  ASSERT_EQ(lan::save_transfers({}).error(), "写入邻座记录失败: Is a directory (os error 21)");
  run(lan::push_history(s, record(1, "sending")));
  EXPECT_EQ(call("lan_history", json::object{})->as_array().size(), 1u);
  EXPECT_EQ(events->named("lan://history").back().at("items").as_array().size(), 1u);
}

// Changes saved behind the transfers: a burst ends with the newest list on disk, and a copy made
// earlier but handed over later never replaces a newer one.
TEST_F(HistoryTest, TheNewestCopyIsSavedLast) {
  auto s = start();
  // The newest is in front, so after 300 pushes the 200 kept run from id-299 down to id-100.
  for (int i = 0; i < 300; ++i) run(lan::push_history(s, record(i, "sending")));
  auto items = doc().at("items").as_array();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0].at("id"), json::value("id-299"));
  EXPECT_EQ(items[199].at("id"), json::value("id-100"));

  // A ticket marks the moment a copy was made. The order of the tickets decides which copy is
  // newer, not the order in which the copies reach the writer.
  const auto older = lan::history_ticket();
  const auto newer = lan::history_ticket();
  // Handed over in reverse on purpose: the copy with the later ticket goes first, and the one that
  // follows must not replace it on disk.
  lan::keep_history({record(2)}, newer);
  lan::keep_history({record(1)}, older);
  items = doc().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("id"), json::value("id-2"));
  // Both copies were sent as events in the order they were handed over.
  auto sent = events->named("lan://history");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().at("items").as_array()[0].at("id"), json::value("id-1"));
}

// Without a flush, a burst of changes reaches the disk too, the newest last, and the saves are a
// quarter second apart however fast the changes come: each save replaces the file (a new inode).
// The saves are counted, not timed one by one: a look that comes late (a busy machine) can only
// merge two saves into one, never add one, so the bound holds at any load.
TEST_F(HistoryTest, ABurstIsSavedWithoutAFlushWithPausesBetweenSaves) {
  auto s = start();
  const fs::path file = data_dir() / "lan-transfers.json";
  // Identifies a save by inode and modification time together, since a file system may reuse an
  // inode number after a replacement. A missing file counts as 0 and 0, so its first appearance is
  // seen as a change.
  auto version = [&] {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::pair<ino_t, std::int64_t>{0, 0};
    return std::pair<ino_t, std::int64_t>{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  };
  std::size_t saves = 0;
  // Taken after the start, so whatever is on disk by then is not counted as a save of the burst.
  auto last = version();
  // Adds at most one per look, however many saves took place since the last one.
  auto look = [&] {
    auto now = version();
    if (now != last) ++saves;
    last = now;
  };
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    run(lan::push_history(s, record(i, "sending")));
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A deadline turns a writer that does not finish into a failed check instead of a hanging test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The newest record is in front, so its id in the first place means the last change of the burst
  // has reached the disk. An empty text stands for a file that is not there yet.
  auto newest = [&] {
    auto text = slurp(file);
    return !text.empty() && json::parse(text).at("items").as_array()[0].at("id") == json::value("id-99");
  };
  while (!newest() && std::chrono::steady_clock::now() < until) {
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop ends as soon as the newest record is seen, without another look, so the save that
  // brought it may still be uncounted.
  look();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(newest());
  // The burst lasts at least half a second, so it was saved more than once before it ended...
  EXPECT_GE(saves, 2u);
  // ...but no more often than a save at its start and one a quarter second after each save.
  const auto bound = 1 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(250));
  EXPECT_LE(saves, bound) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                          << " ms";
}

// Tests the ordering by itself, with no service or background writer involved: both tickets are
// drawn first and then used in the wrong order.
TEST(OrderedDocumentTest, AnOlderSaveNeverLandsAfterANewerOne) {
  const fs::path dir = fs::temp_directory_path() / ("quillomer-ordered-" + lan::new_uuid_v4());
  fs::create_directories(dir);
  lan::OrderedDocument doc("写入邻座记录失败: ");
  const auto older = doc.ticket();
  const auto newer = doc.ticket();
  ASSERT_TRUE(doc.write(dir / "d.json", "newer", newer));
  // An overtaken write reports success although it leaves the file alone, because newer content is
  // already in place.
  ASSERT_TRUE(doc.write(dir / "d.json", "older", older));
  EXPECT_EQ(testsupport::slurp(dir / "d.json"), "newer");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  // Counting the folder's entries shows that neither write left a temporary file beside the
  // document.
  EXPECT_EQ(files, 1u);
  fs::remove_all(dir);
}

// In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, and index 19
// opens the fourth. The variant's top bits are 10, so that digit is 8, 9, a or b. Letters must be
// lower case.
TEST(Uuid, VersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = lan::new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
