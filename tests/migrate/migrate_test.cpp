/*
 * Checks how the data of an earlier folder is taken over into the current one, and how absolute
 * paths inside its JSON documents are changed to match. The Migration tests lay out both folders
 * in a temporary home, run migrate_data_dir and compare the outcome with the files, the log and
 * migration.json, the marker that makes later runs stop. An injected rename forces the fallback to
 * copying, or spoils the step after the move. The MigrationRewrite tests call the text functions
 * directly, without any folders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "migrate/migrate.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using migrate::Outcome;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A file that cannot be opened reads as "", so a missing log shows up as a failed comparison and
// not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the missing parent folders and replaces an existing file. The stream is a temporary, so
// the text is flushed and closed before the next statement can look at it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A closing newline adds no empty last element, so the size is the number of log lines: "a\n"
// gives one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Migration : public testsupport::TempHome {
 protected:
  fs::path earlier() const { return root() / "data" / "com.local.quillomer"; }
  fs::path current() const { return data_dir(); }
  std::string log() const { return read_all(current() / "logs" / "app.log"); }
  // Throws when the marker is missing or is not a JSON object, which ends the test at that point.
  boost::json::object marker() const { return boost::json::parse(read_all(current() / "migration.json")).as_object(); }

  // Replaces the rename with one that does nothing and reports the error of a move between file
  // systems. The copying path can so be tested on a single disk, with the earlier folder still
  // complete.
  static migrate::Options failing_rename() {
    return {.rename_earlier = [](const fs::path&, const fs::path&) {
      return std::make_error_code(std::errc::cross_device_link);
    }};
  }
};

// ---------------------------------------------------------------------------------------------
// When to migrate

TEST_F(Migration, NoEarlierDirectoryDoesNothing) {
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Skipped);
  EXPECT_FALSE(fs::exists(current()));  // not even created
  // Now the current folder holds data but there is still no earlier one: no marker and no log may
  // appear in a folder that never needed a migration.
  write(current() / "tasks.json", "{}");
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Skipped);
  EXPECT_FALSE(fs::exists(current() / "migration.json"));
  EXPECT_FALSE(fs::exists(current() / "logs"));
}

TEST_F(Migration, EarlierNameThatIsAFileIsNotTakenOver) {
  write(earlier(), "not a folder");
  // Existing under the right name is not enough; the earlier path has to be a folder.
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Skipped);
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(Migration, BothHoldingDataOnlyWarnsAtEveryStart) {
  write(earlier() / "history.json", "[]");
  write(current() / "tasks.json", R"({"version":1})");
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::BothHaveData);
  // No marker is written when both hold data, so a second start finds the same situation and warns
  // again, which gives the two log lines below.
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::BothHaveData);
  auto l = lines(log());
  ASSERT_EQ(l.size(), 2u);
  for (const auto& line : l) EXPECT_THAT(line, MatchesRegex("[0-9]+ \\[warn\\] 新旧目录都有数据，未迁移"));
  EXPECT_TRUE(fs::exists(earlier() / "history.json"));
  EXPECT_EQ(read_all(current() / "tasks.json"), R"({"version":1})");
  EXPECT_FALSE(fs::exists(current() / "migration.json"));
}

// A directory without any of the seven named documents may still hold the user's work (chats and
// outputs made after an earlier failed migration); it must never be wiped to make room.
TEST_F(Migration, CurrentWithOtherWorkIsKept) {
  struct Case {
    const char* name;
    const char* file;  // relative to the current directory
  };
  for (const auto& c : std::vector<Case>{{"chat", "chats/c1.json"},
                                         {"output", "outputs/2024/a.png"},
                                         {"agreement", "agreement.json"}}) {
    SCOPED_TRACE(c.name);
    // Clears both folders, since the log and files of the previous case would otherwise count in
    // the next one.
    fs::remove_all(root() / "data");
    write(earlier() / "studio.json", "{}");
    write(current() / c.file, "mine");
    EXPECT_EQ(migrate::migrate_data_dir(), Outcome::BothHaveData);
    EXPECT_EQ(read_all(current() / c.file), "mine");
    EXPECT_TRUE(fs::exists(earlier() / "studio.json"));
  }
}

TEST_F(Migration, CurrentHoldingOnlyLogsAndEmptyFoldersIsReplaced) {
  write(earlier() / "history.json", "[]");
  write(earlier() / "outputs" / "a.png", "png");
  write(current() / "logs" / "app.log", "1 [info] old line\n");
  // A folder without files in it is not the user's work, however deep it lies, and must not block
  // the migration.
  fs::create_directories(current() / "outputs" / "empty");
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Migrated);
  EXPECT_FALSE(fs::exists(earlier()));
  EXPECT_EQ(read_all(current() / "outputs" / "a.png"), "png");
  // The current folder is replaced, not merged: an empty folder that existed only there is gone.
  EXPECT_FALSE(fs::exists(current() / "outputs" / "empty"));
  // The old log went with the empty directory; the new one holds only the outcome.
  auto l = lines(log());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], MatchesRegex("[0-9]+ \\[info\\] 已从老数据目录迁移 mode=rename"));
  auto m = marker();
  EXPECT_EQ(m.at("mode"), "rename");
  EXPECT_EQ(m.at("from").as_string(), earlier().string());
  // The marker counts changed documents, and "[]" holds no path to change.
  EXPECT_EQ(m.at("rewrittenFiles"), 0);
}

TEST_F(Migration, SecondStartAfterSuccessDoesNothing) {
  write(earlier() / "history.json", "[]");
  // An assertion that stops the test, because the steps below mean nothing without the marker of a
  // first success.
  ASSERT_EQ(migrate::migrate_data_dir(), Outcome::Migrated);
  // An earlier directory that reappears later (an old copy started again) is left alone.
  write(earlier() / "history.json", "[]");
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Skipped);
  // Still the single line of the first run: the marker is looked at before the two folders are
  // compared, so there is no warning about both holding data.
  EXPECT_EQ(lines(log()).size(), 1u);
  EXPECT_TRUE(fs::exists(earlier() / "history.json"));
}

TEST_F(Migration, MarkerPresentStopsQuietly) {
  write(earlier() / "history.json", "[]");
  // The marker's presence alone decides; an empty object without any of the usual keys is enough.
  write(current() / "migration.json", "{}");
  EXPECT_EQ(migrate::migrate_data_dir(), Outcome::Skipped);
  EXPECT_FALSE(fs::exists(current() / "logs"));
  EXPECT_TRUE(fs::exists(earlier()));
}

TEST_F(Migration, FailedRenameCopiesAndLeavesTheEarlierDirectory) {
  // The document names a file by its full path in the earlier folder, so the copy is only right
  // once that path has been changed.
  write(earlier() / "graphs.json", R"({"path":")" + earlier().string() + R"(/canvas-files/x.png"})");
  write(earlier() / "canvas-files" / "x.png", "png");
  // A relative target, which means the same in the copy as in the earlier folder.
  fs::create_symlink("canvas-files", earlier() / "link");
  // A staging folder left behind by an interrupted earlier attempt is cleared first.
  write(root() / "data" / "com.quillomer.desktop.tmp-migrate" / "junk", "x");

  EXPECT_EQ(migrate::migrate_data_dir(current(), failing_rename()), Outcome::Migrated);
  EXPECT_TRUE(fs::exists(earlier() / "graphs.json"));
  EXPECT_FALSE(fs::exists(root() / "data" / "com.quillomer.desktop.tmp-migrate"));
  EXPECT_EQ(read_all(current() / "canvas-files" / "x.png"), "png");
  // The link is copied as a link. Following it would have put a second set of the files there.
  EXPECT_TRUE(fs::is_symlink(current() / "link"));
  // The path in the copy now points into the current folder, so the copied document no longer
  // depends on the earlier one.
  EXPECT_EQ(read_all(current() / "graphs.json"), R"({"path":")" + current().string() + R"(/canvas-files/x.png"})");
  auto m = marker();
  EXPECT_EQ(m.at("mode"), "copy");
  EXPECT_EQ(m.at("rewrittenFiles"), 1);
  EXPECT_EQ(m.at("rewrittenPaths"), 1);
  EXPECT_THAT(log(), HasSubstr("[info] 已从老数据目录迁移 mode=copy"));
  // Next start: the marker is there, the earlier directory stays untouched.
  EXPECT_EQ(migrate::migrate_data_dir(current(), failing_rename()), Outcome::Skipped);
}

TEST_F(Migration, RenameAndCopyFailingLeaveNoStagingAndOneErrorLine) {
  write(earlier() / "history.json", "[]");
  // A named pipe cannot be copied as a file.
  ASSERT_EQ(::mkfifo((earlier() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(migrate::migrate_data_dir(current(), failing_rename()), Outcome::Failed);
  EXPECT_FALSE(fs::exists(root() / "data" / "com.quillomer.desktop.tmp-migrate"));
  EXPECT_TRUE(fs::exists(earlier() / "history.json"));
  // The log is written into the current folder even though the migration failed. A folder holding
  // only logs does not count as data, so this alone does not block a later attempt.
  auto l = lines(log());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], MatchesRegex("[0-9]+ \\[error\\] 数据目录迁移失败：复制老数据目录失败: .+"));
  // Without a marker the next start tries again.
  EXPECT_FALSE(fs::exists(current() / "migration.json"));
}

// ---------------------------------------------------------------------------------------------
// Rewriting paths

TEST(MigrationRewrite, TableOverOneDocument) {
  const std::string from = "/home/u/.local/share/com.local.quillomer";
  const std::string to = "/home/u/.local/share/com.quillomer.desktop";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The path is replaced only where a slash or the closing quote follows it. That keeps a sibling
  // such as the same name with "2" appended, a backslash after the name, and a text that ends
  // right after the path. What stands before it does not matter, as in "see ...".
  const std::vector<Case> cases = {
      {"file below", "\"" + from + "/outputs/a.png\"", "\"" + to + "/outputs/a.png\""},
      {"the directory itself", "\"" + from + "\"", "\"" + to + "\""},
      {"sibling with a longer name", "\"" + from + "2/a.png\"", "\"" + from + "2/a.png\""},
      {"windows separator is not ours", "\"" + from + "\\\\a.png\"", "\"" + from + "\\\\a.png\""},
      {"at the very end", from, from},
      {"inside a longer text", "\"see " + from + "/a\"", "\"see " + to + "/a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrate::rewrite_paths(c.in, from, to).text, c.out);
  }
  // Occurrences are counted, not strings.
  auto r = migrate::rewrite_paths("[\"" + from + "/a\",\"" + from + "\",{\"p\":\"" + from + "/b/c\"}]", from, to);
  // Three matches in one array: one path below the folder, the folder itself, and one nested in an
  // object.
  EXPECT_EQ(r.replacements, 3u);
}

// Paths are searched for in the document's text, not in parsed values, so the search text has to
// be spelled as it stands inside a JSON string.
TEST(MigrationRewrite, EscapesLikeJson) {
  EXPECT_EQ(migrate::json_escaped_path("/a b/c"), "/a b/c");
  EXPECT_EQ(migrate::json_escaped_path(R"(/x"y\z)"), R"(/x\"y\\z)");
  EXPECT_EQ(migrate::json_escaped_path("/t\tn\n\x01"), "/t\\tn\\n\\u0001");
  EXPECT_EQ(migrate::json_escaped_path("/数据/目录"), "/数据/目录");
}

TEST_F(Migration, RewritesNestedDocumentsAndReportsBadOnes) {
  const std::string old = earlier().string();
  const std::string now = current().string();
  // Nested objects and arrays, three paths in one file.
  const std::string graphs = R"({"version":1,"graphs":[{"nodes":[{"data":{"image":{"path":")" + old +
                             R"(/canvas-files/a.png"}}},{"data":{"items":[{"path":")" + old +
                             R"(/refs/b.jpg"},{"path":")" + old + R"("}]}}]}],"other":")" + old + R"(2/keep"})";
  write(earlier() / "graphs.json", graphs);
  write(earlier() / "chats" / "c1.json", R"({"messages":[{"files":[{"path":")" + old + R"(/chat-files/x.png"}]}]})");
  // Not JSON once rewritten (a trailing comma): kept as it is, with a warning.
  const std::string broken = R"({"path":")" + old + R"(/a.png",})";
  write(earlier() / "broken.json", broken);
  // Not UTF-8: skipped silently.
  const std::string latin = "{\"path\":\"" + old + "/\xe9.png\"}";
  // The byte 0xe9 followed by a dot is not valid UTF-8. The file must survive byte for byte and
  // must not be mentioned in the log.
  write(earlier() / "latin.json", latin);
  // Other extensions are not documents.
  write(earlier() / "notes.JSON", "\"" + old + "/x\"");
  // Holds the earlier path followed by a slash, so only the file's extension keeps it from being a
  // candidate.
  write(earlier() / "outputs" / "a.txt", old + "/x");
  // The temporary file cannot be written where a folder has that name.
  const std::string studio = R"({"path":")" + old + R"(/refs/s.png"})";
  write(earlier() / "studio.json", studio);
  write(earlier() / "studio.json.tmp" / "blocker", "");

  // Documents that cannot be changed do not fail the migration; they are kept as they were and
  // reported.
  ASSERT_EQ(migrate::migrate_data_dir(), Outcome::Migrated);

  auto g = read_all(current() / "graphs.json");
  EXPECT_EQ(g.find(old + "/"), std::string::npos);
  // Searching for the bare path would also hit the sibling ending in "2", which has to stay, so
  // the slash and the quote are looked for separately.
  EXPECT_EQ(g.find(old + "\""), std::string::npos);
  auto gv = boost::json::parse(g);
  EXPECT_EQ(gv.at_pointer("/graphs/0/nodes/0/data/image/path").as_string(), now + "/canvas-files/a.png");
  EXPECT_EQ(gv.at_pointer("/graphs/0/nodes/1/data/items/0/path").as_string(), now + "/refs/b.jpg");
  // The value that was the folder itself, with nothing after it.
  EXPECT_EQ(gv.at_pointer("/graphs/0/nodes/1/data/items/1/path").as_string(), now);
  EXPECT_EQ(gv.at_pointer("/other").as_string(), old + "2/keep");
  EXPECT_EQ(boost::json::parse(read_all(current() / "chats" / "c1.json")).at_pointer("/messages/0/files/0/path").as_string(),
            now + "/chat-files/x.png");
  // The result is parsed before it is saved, so a document that does not parse keeps even its old
  // path.
  EXPECT_EQ(read_all(current() / "broken.json"), broken);
  EXPECT_EQ(read_all(current() / "latin.json"), latin);
  EXPECT_EQ(read_all(current() / "notes.JSON"), "\"" + old + "/x\"");
  EXPECT_EQ(read_all(current() / "studio.json"), studio);

  auto m = marker();
  // Only graphs.json and chats/c1.json were saved, with three paths and one path. The matches in
  // broken.json and studio.json do not count, because those changes never reached the disk.
  EXPECT_EQ(m.at("rewrittenFiles"), 2);
  EXPECT_EQ(m.at("rewrittenPaths"), 4);
  // Keys in their fixed order, two-space indent.
  EXPECT_THAT(read_all(current() / "migration.json"),
              MatchesRegex("\\{\n  \"from\": \".*\",\n  \"at\": [0-9]+,\n  \"mode\": \"rename\",\n"
                           "  \"rewrittenFiles\": 2,\n  \"rewrittenPaths\": 4\n\\}"));

  // One warning line stamped in milliseconds, then the outcome.
  auto l = lines(log());
  // Two documents failed, yet there is one warning: the messages are gathered and joined with ";
  // ".
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0], MatchesRegex("[0-9]{13} \\[warn\\] .*"));
  // The warning names the file in the current folder, since paths are changed after the move.
  EXPECT_THAT(l[0], HasSubstr("改写后 JSON 无效，已跳过 " + (current() / "broken.json").string()));
  EXPECT_THAT(l[0], HasSubstr("写入临时文件失败: "));
  EXPECT_THAT(l[0], HasSubstr("; "));
  EXPECT_THAT(l[1], HasSubstr("[info] 已从老数据目录迁移 mode=rename"));
}

TEST_F(Migration, MarkerThatCannotBeWrittenFails) {
  write(earlier() / "history.json", "[]");
  // The move succeeds, then a folder stands in the marker's place.
  auto opts = migrate::Options{.rename_earlier = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    fs::rename(a, b, ec);
    if (!ec) fs::create_directories(b / "migration.json" / "inner", ec);
    return ec;
  }};
  // Without a written marker the migration does not count as done, even though the data has
  // already arrived.
  EXPECT_EQ(migrate::migrate_data_dir(current(), opts), Outcome::Failed);
  EXPECT_THAT(log(), HasSubstr("[error] 数据目录迁移失败：写入 migration.json 失败: "));
  // The move is not undone when the marker fails: the earlier folder stays gone and its data is in
  // the current one.
  EXPECT_FALSE(fs::exists(earlier()));
}

}  // namespace
