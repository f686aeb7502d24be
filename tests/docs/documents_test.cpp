#include <boost/json/object.hpp>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "docs/documents.hpp"
#include "docs_fixture.hpp"

namespace {
using namespace docs_test;
namespace json = boost::json;

class DataDocuments : public DocsTest {};

TEST_F(DataDocuments, WritesTheDocumentFormatAndReadsItBack) {
  ASSERT_EQ(text(call("write_data_json", R"({"fileName":"x.json","value":{"b":1,"a":[]}})")), "ok:null");
  EXPECT_EQ(slurp(data_dir() / "x.json"), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"x.json"})")), R"(ok:{"a":[],"b":1})");
  EXPECT_FALSE(fs::exists(data_dir() / "x.json.tmp"));
}

TEST_F(DataDocuments, NamesAreTrimmedAndCheckedFirst) {
  ASSERT_EQ(text(call("write_data_json", R"({"fileName":"  tasks.json\n","value":[1]})")), "ok:null");
  EXPECT_TRUE(fs::exists(data_dir() / "tasks.json"));
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":" tasks.json "})")), "ok:[1]");
  for (const char* cmd : {"read_data_json", "write_data_json", "backup_data_file"}) {
    json::object args{{"fileName", "../escape.json"}, {"value", 1}};
    EXPECT_EQ(text(call(cmd, args)), "非法的数据文件名") << cmd;
  }
  EXPECT_FALSE(fs::exists(root() / "data" / "escape.json"));
}

TEST_F(DataDocuments, FolderDocumentsCreateTheirFolder) {
  ASSERT_EQ(text(call("write_data_json", R"({"fileName":"chats/x.json","value":{"t":"你好"}})")), "ok:null");
  EXPECT_EQ(slurp(data_dir() / "chats" / "x.json"), "{\n  \"t\": \"你好\"\n}");
}

// The page cuts texts by UTF-16 units, so half a pair can reach the bridge escaped alone; the
// document must still save, with U+FFFD in its place, and a whole pair stays its character.
TEST_F(DataDocuments, TextsCutInsideASurrogatePairStillSave) {
  bridge::Dispatcher d(table(), common::runtime());
  auto a = bridge::call_text(d, "write_data_json",
                             R"({"fileName":"cut.json","value":{"a":"ab\ud83d","b":"\udc00x","c":"\ud83d\ude42"}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(slurp(data_dir() / "cut.json"), "{\n  \"a\": \"ab\xEF\xBF\xBD\",\n  \"b\": \"\xEF\xBF\xBDx\",\n  \"c\": \"🙂\"\n}");
}

// A large document goes to disk while it is written; a disk that fills up half-way through
// (here: a file-size limit) fails the write and leaves the old document whole.
TEST_F(DataDocuments, ALargeDocumentThatCannotBeWrittenWholeKeepsTheOldOne) {
  ASSERT_EQ(text(call("write_data_json", R"({"fileName":"big.json","value":{"old":true}})")), "ok:null");
  json::array rows;
  for (int i = 0; i < 20000; ++i) rows.push_back(json::object{{"id", "row-" + std::to_string(i)}, {"text", std::string(100, 'x')}});
  json::value big = json::object{{"rows", rows}};

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1 << 20;  // the document is about 3 MB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = docs::write_data_json("big.json", big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "写入临时文件失败: File too large");
  EXPECT_EQ(slurp(data_dir() / "big.json"), "{\n  \"old\": true\n}");
  ASSERT_TRUE(docs::write_data_json("big.json", big));
  EXPECT_EQ(slurp(data_dir() / "big.json"), common::to_document_text(big));
}

TEST_F(DataDocuments, ExactNumbersSurviveManyRoundTrips) {
  // Positions and scales of the canvas are doubles; they must not drift by being stored.
  ASSERT_EQ(text(call("write_data_json", R"({"fileName":"g.json","value":{"x":9.994906808226347,"big":1e3,"n":18446744073709551615}})")),
            "ok:null");
  for (int i = 0; i < 3; ++i) {
    auto v = call("read_data_json", R"({"fileName":"g.json"})");
    ASSERT_TRUE(v);
    json::object args{{"fileName", "g.json"}, {"value", *v}};
    ASSERT_TRUE(call("write_data_json", args));
  }
  EXPECT_EQ(slurp(data_dir() / "g.json"), "{\n  \"big\": 1000.0,\n  \"n\": 18446744073709551615,\n  \"x\": 9.994906808226347\n}");
}

TEST_F(DataDocuments, ReadAnswersNullOnlyWhenNothingIsThere) {
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"missing.json"})")), "ok:null");
  // A file where the folder should be: the document cannot exist.
  spit(data_dir() / "chats", "x");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"chats/a.json"})")), "ok:null");
  // A folder in the document's place is not "missing": the owner must not start afresh.
  fs::create_directories(data_dir() / "dir.json");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"dir.json"})")), "Is a directory");
}

TEST_F(DataDocuments, UnreachableDocumentIsAnErrorNotNull) {
  // A link loop makes looking at the file fail with something other than "not found".
  fs::create_symlink("loop.json", data_dir() / "loop.json");
  auto a = call("read_data_json", R"({"fileName":"loop.json"})");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Too many levels of symbolic links");
}

TEST_F(DataDocuments, BrokenDocumentsAnswerTheReason) {
  spit(data_dir() / "empty.json", "");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"empty.json"})")),
            "JSON 无法解析: EOF while parsing a value at line 1 column 0");
  spit(data_dir() / "trail.json", "{} x");
  EXPECT_TRUE(call("read_data_json", R"({"fileName":"trail.json"})").error().starts_with("JSON 无法解析: "));
  spit(data_dir() / "ws.json", " {\"a\":1}\n\n ");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"ws.json"})")), R"(ok:{"a":1})");
  spit(data_dir() / "latin.json", "\"caf\xe9\"");
  EXPECT_EQ(text(call("read_data_json", R"({"fileName":"latin.json"})")), "stream did not contain valid UTF-8");
}

TEST_F(DataDocuments, FailedRenameLeavesNoTemporaryAndKeepsTheTarget) {
  fs::create_directories(data_dir() / "busy.json" / "inside");
  auto a = call("write_data_json", R"({"fileName":"busy.json","value":{}})");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("替换数据文件失败: ")) << a.error();
  EXPECT_FALSE(fs::exists(data_dir() / "busy.json.tmp"));
}

TEST_F(DataDocuments, FolderThatCannotBeCreated) {
  spit(data_dir() / "chats", "a file");
  auto a = call("write_data_json", R"({"fileName":"chats/x.json","value":1})");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("无法创建数据目录: ")) << a.error();
}

TEST_F(DataDocuments, NullValueIsAnArgumentError) {
  EXPECT_EQ(text(call("write_data_json", R"({"fileName":"x.json","value":null})")),
            "invalid args `value` for command `write_data_json`: invalid type: null, expected any valid JSON value");
  EXPECT_FALSE(fs::exists(data_dir() / "x.json"));
}

// Runs with a local time zone far from UTC to show that the stamp ignores it.
class ForeignTimeZone {
 public:
  ForeignTimeZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) old_ = tz;
    setenv("TZ", "XYZ-09:30", 1);
    tzset();
  }
  ~ForeignTimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(DataDocuments, BackupIsStampedInUtc) {
  ForeignTimeZone tz;
  // 2024-02-29 23:59:58 UTC is already March 1st in the local zone.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1709251198));
  EXPECT_EQ(docs::backup_name("graphs.json", when), "graphs.broken-20240229-235958.json");
  EXPECT_EQ(docs::backup_name("a.b.json", std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "a.b.broken-19700101-000000.json");

  spit(data_dir() / "graphs.json", "{broken");
  auto r = docs::backup_data_file("graphs.json", when);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "graphs.broken-20240229-235958.json");
  EXPECT_EQ(slurp(data_dir() / *r), "{broken");
  EXPECT_EQ(slurp(data_dir() / "graphs.json"), "{broken");

  // A second backup in the same second replaces the first.
  spit(data_dir() / "graphs.json", "second");
  ASSERT_TRUE(docs::backup_data_file("graphs.json", when));
  EXPECT_EQ(slurp(data_dir() / *r), "second");
}

TEST_F(DataDocuments, BackupCommandNamesTheCopyOnly) {
  spit(data_dir() / "chats" / "abc.json", "x");
  std::time_t before = std::time(nullptr);
  auto a = call("backup_data_file", R"({"fileName":"chats/abc.json"})");
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(a) << a.error();
  std::string name(a->as_string());
  bool matches = false;
  for (std::time_t t = before; t <= after; ++t) {
    matches |= name == docs::backup_name("abc.json", std::chrono::system_clock::from_time_t(t));
  }
  EXPECT_TRUE(matches) << name;
  EXPECT_TRUE(fs::exists(data_dir() / "chats" / name));

  EXPECT_EQ(text(call("backup_data_file", R"({"fileName":"missing.json"})")), "要备份的文件不存在");
  fs::create_directories(data_dir() / "folder.json");
  EXPECT_EQ(text(call("backup_data_file", R"({"fileName":"folder.json"})")), "要备份的文件不存在");
}

}  // namespace
