/*
 * Drives the history commands through call() and checks both the answer text and the bytes left in
 * history.json. A test builds its starting state either with append(), which goes through the
 * command, or with spit(), which writes the file directly when the contents must be something an
 * append would not produce. A success reads as "ok:" plus compact JSON, a failure as the bare
 * error text. The list is kept newest first, and a failed command must leave the stored file as it
 * was.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "docs/history.hpp"
#include "docs_fixture.hpp"
#include <fmt/format.h>

namespace {
using namespace docs_test;
namespace json = boost::json;

class History : public DocsTest {
 protected:
  fs::path file() const { return data_dir() / "history.json"; }
  // The entry is pasted into the arguments as raw JSON, so a test can pass null or an array as
  // easily as an object.
  std::string append(const std::string& entry_json) { return text(call("append_history", "{\"entry\":" + entry_json + "}")); }
  // entry(7) has id "h7", title "t7" and createdAt 1007, so a larger number is also a later entry.
  // The doubled braces are how fmt writes a literal brace.
  std::string entry(int i) const {
    return fmt::format(R"({{"id":"h{}","kind":"image","title":"t{}","createdAt":{}}})", i, i, 1000 + i);
  }
  // Ids in the order the command lists them. A failed call is recorded as a test failure and gives
  // an empty list, since ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> ids() {
    auto a = call("list_history", "{}");
    EXPECT_TRUE(a) << a.error();
    std::vector<std::string> out;
    if (a) for (const auto& e : a->as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }
};

// A missing file counts as an empty list, and removing from it succeeds without creating the file.
TEST_F(History, EmptyWithoutAFile) {
  EXPECT_EQ(text(call("list_history", "{}")), "ok:[]");
  EXPECT_EQ(text(call("remove_history", R"({"ids":["a"]})")), "ok:null");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(History, StoredFormatKeepsMemberOrder) {
  ASSERT_EQ(append(R"({"title":"猫","kind":"image","id":"s-1","createdAt":1700000000000,"source":"studio",
                      "resultPath":"/d/outputs/a.png","extra":{"x":1}})"), "ok:null");
  ASSERT_EQ(append(R"({"id":"s-2","kind":"text","title":"t","createdAt":5,"resultText":"hi","source":null})"), "ok:null");
  // The second append comes first. Members follow a fixed order whatever the input order was, and
  // the unknown "extra" is dropped. An absent resultText or resultPath is written as null, but an
  // absent or null source is left out altogether.
  EXPECT_EQ(slurp(file()),
            "[\n"
            "  {\n    \"id\": \"s-2\",\n    \"kind\": \"text\",\n    \"title\": \"t\",\n    \"createdAt\": 5,\n"
            "    \"resultText\": \"hi\",\n    \"resultPath\": null\n  },\n"
            "  {\n    \"id\": \"s-1\",\n    \"kind\": \"image\",\n    \"title\": \"猫\",\n    \"createdAt\": 1700000000000,\n"
            "    \"resultText\": null,\n    \"resultPath\": \"/d/outputs/a.png\",\n    \"source\": \"studio\"\n  }\n"
            "]");
  EXPECT_EQ(text(call("list_history", "{}")),
            R"(ok:[{"id":"s-2","kind":"text","title":"t","createdAt":5,"resultText":"hi","resultPath":null},)"
            R"({"id":"s-1","kind":"image","title":"猫","createdAt":1700000000000,"resultText":null,"resultPath":"/d/outputs/a.png","source":"studio"}])");
  // A finished write leaves no temporary file beside the real one.
  EXPECT_FALSE(fs::exists(data_dir() / "history.json.tmp"));
}

TEST_F(History, CapAtTwoHundredNewestFirst) {
  // A hand-edited file longer than the cap is cut down by the next append.
  std::vector<docs::HistoryEntry> stored;
  // Counts down so that the vector is already newest first, as the file keeps it.
  for (int i = 250; i >= 1; --i) {
    docs::HistoryEntry e;
    e.id = "h" + std::to_string(i);
    e.kind = "image";
    e.title = "t";
    stored.push_back(e);
  }
  // Written directly, because building the list by appends would never get past 200 entries.
  spit(file(), docs::history_text(stored));
  EXPECT_EQ(ids().size(), 250u);  // listing does not cut
  // h251 goes in front, making 251 entries. Keeping the first 200 leaves h251 down to h52.
  ASSERT_EQ(append(entry(251)), "ok:null");
  auto list = ids();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front(), "h251");
  EXPECT_EQ(list.back(), "h52");
  // At the cap each append pushes out one entry: h252 enters and h52 goes.
  ASSERT_EQ(append(entry(252)), "ok:null");
  list = ids();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front(), "h252");
  EXPECT_EQ(list.back(), "h53");
}

TEST_F(History, RemovalTable) {
  for (int i : {1, 2, 3}) ASSERT_EQ(append(entry(i)), "ok:null");
  // An append does not look for an existing id, so h2 is now listed twice.
  ASSERT_EQ(append(entry(2)), "ok:null");  // same id twice
  EXPECT_EQ(ids(), (std::vector<std::string>{"h2", "h3", "h2", "h1"}));

  // The write time is needed as well as the text: a rewrite with the same content would pass a
  // text comparison.
  auto before = fs::last_write_time(file());
  auto text_before = slurp(file());
  EXPECT_EQ(text(call("remove_history", R"({"ids":["",""]})")), "ok:null");  // no ids: file untouched
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(text(call("remove_history", R"({"ids":["nope"]})")), "ok:null");  // rewritten, same content
  EXPECT_EQ(slurp(file()), text_before);

  // One id removes both of its entries, while the blank and the unknown h9 are ignored.
  EXPECT_EQ(text(call("remove_history", R"({"ids":["h2","","h9"]})")), "ok:null");
  EXPECT_EQ(ids(), (std::vector<std::string>{"h3", "h1"}));
  EXPECT_EQ(text(call("remove_history", R"({"ids":["h3","h1"]})")), "ok:null");
  // Removing the last entries leaves a file holding an empty list, not a missing file.
  EXPECT_EQ(slurp(file()), "[]");
  EXPECT_EQ(text(call("remove_history", R"({"ids":"h1"})")),
            "invalid args `ids` for command `remove_history`: invalid type: string \"h1\", expected a sequence");
}

TEST_F(History, EntryValidationTable) {
  const std::string frame = "invalid args `entry` for command `append_history`: ";
  struct Case {
    const char* entry;
    std::string expected;
  } cases[] = {
      {R"({"id":"a","kind":"k","title":"t","createdAt":-1})", frame + "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","kind":"k","title":"t","createdAt":1.5})", frame + "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","kind":"k","title":"t","createdAt":"5"})", frame + "invalid type: string \"5\", expected u64"},
      {R"({"id":"a","kind":"k","createdAt":5})", frame + "missing field `title`"},
      {R"({"kind":"k","title":"t","createdAt":5})", frame + "missing field `id`"},
      {R"({"id":null,"kind":"k","title":"t","createdAt":5})", frame + "invalid type: null, expected a string"},
      {R"({"id":"a","kind":7,"title":"t","createdAt":5})", frame + "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","kind":"k","title":"t","createdAt":5,"resultText":false})", frame + "invalid type: boolean `false`, expected a string"},
      {R"({"id":"a","kind":"k","title":"t","createdAt":5,"source":[]})", frame + "invalid type: sequence, expected a string"},
      {R"(["a"])", frame + "invalid type: sequence, expected struct HistoryEntry"},
      {"null", frame + "invalid type: null, expected struct HistoryEntry"},
      {R"({"id":"a","kind":"k","title":"t","createdAt":18446744073709551615,"resultPath":null,"x":[1]})", "ok:null"},
  };
  // The cases share one file, so a rejected entry that was stored anyway would show up in the ids
  // below. The last case is accepted: 18446744073709551615 is the largest u64, and the unknown
  // member x does no harm.
  for (const auto& c : cases) EXPECT_EQ(append(c.entry), c.expected) << c.entry;
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});  // only the last one was stored
}

TEST_F(History, StoredEntriesAreReadStrictly) {
  const char* bad[] = {
      R"([{"id":"a","id":"b","kind":"k","title":"t","createdAt":1}])",  // duplicate key
      R"([{"id":"a","kind":"k","title":"t"}])",                         // missing field
      R"([{"id":"a","kind":"k","title":"t","createdAt":-3}])",          // wrong type
      R"({"id":"a"})",                                                  // not a list
      "[{",                                                             // not JSON
  };
  // Paired with the array above by index, so the two must stay in the same order and of the same
  // length.
  const char* details[] = {"duplicate field `id`", "missing field `createdAt`", "invalid value: integer `-3`, expected u64",
                           "invalid type: map, expected a sequence", "EOF while parsing"};
  for (size_t i = 0; i < std::size(bad); ++i) {
    spit(file(), bad[i]);
    auto a = call("list_history", "{}");
    ASSERT_FALSE(a) << bad[i];
    // Only the start is compared, which leaves room for further detail after the message.
    EXPECT_TRUE(a.error().starts_with(std::string("读取历史失败: ") + details[i])) << a.error();
    EXPECT_EQ(slurp(file()), bad[i]);
  }
}

TEST_F(History, UnreadableFileIsNeverReplacedByAShortList) {
  // The first entry is complete and the text breaks after it, so a reader that salvaged what it
  // could would return a short list.
  const std::string broken = "[{\"id\":\"old\",\"kind\":\"image\",\"title\":\"t\",\"createdAt\":1}, oops";
  spit(file(), broken);

  // Removing from a list that cannot be read would rewrite it from nothing: refused.
  auto removed = call("remove_history", R"({"ids":["old"]})");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("读取历史失败: ")) << removed.error();
  EXPECT_EQ(slurp(file()), broken);

  // Appending keeps the old file aside first, then starts a fresh list.
  ASSERT_EQ(append(entry(1)), "ok:null");
  EXPECT_EQ(ids(), std::vector<std::string>{"h1"});
  // One append met the broken file, so one copy is expected. The rest of its name varies, hence
  // the search by prefix.
  int backups = 0;
  for (const auto& f : fs::directory_iterator(data_dir())) {
    std::string name = f.path().filename().string();
    if (name.starts_with("history.broken-")) {
      ++backups;
      EXPECT_EQ(slurp(f.path()), broken);
    }
  }
  EXPECT_EQ(backups, 1);
}

TEST_F(History, UnreadableFileThatCannotBeKeptAsideBlocksTheAppend) {
  spit(file(), "not json");
  // Folders where the backup would go (this second and the next few) make the copy fail.
  auto now = std::chrono::system_clock::now();
  // The backup name depends on the clock at the moment of the append, so the names for now up to
  // four seconds later are all taken. The inner folder x keeps each one from being empty.
  for (int s = 0; s < 5; ++s) {
    fs::create_directories(data_dir() / docs::backup_name("history.json", now + std::chrono::seconds(s)) / "x");
  }
  std::string got = append(entry(1));
  EXPECT_TRUE(got.starts_with("读取历史失败: ")) << got;
  EXPECT_EQ(slurp(file()), "not json");
}

TEST_F(History, ReadErrorsAnswerUnchangedAndTouchNothing) {
  fs::create_directories(file());  // a folder in the file's place
  // The system's message comes back without the prefix used for text that cannot be parsed, and
  // the append does not try to set the folder aside.
  EXPECT_EQ(text(call("list_history", "{}")), "Is a directory");
  EXPECT_EQ(append(entry(1)), "Is a directory");
  EXPECT_EQ(text(call("remove_history", R"({"ids":["a"]})")), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
