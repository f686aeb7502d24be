// library.json and the three root commands.
#include <sys/stat.h>

#include "library_fixture.hpp"

namespace library_test {
namespace {

using Root = LibraryTest;

TEST_F(Root, StatusMatrix) {
  const std::string lib = fs::canonical(lib_).string();
  const std::string gone = (root() / "gone").string();
  struct Case {
    const char* what;
    // An absent value differs from a blank root: the first has no file at all, the second a
    // readable document without a usable root. Both must give the same status.
    std::optional<std::string> document;  // nullopt: no library.json
    std::string status;                   // of library_root
    // This and the status are compared as prefixes. The "not json" row can so leave the parser's
    // own wording open, and the "present root" row stops before the entry's path and time.
    std::string list;                     // of library_list ""
  };
  const std::string none = R"(ok:{"root":"","lastRelative":"","missing":false,"custom":false,"configured":false,"favorites":[]})";
  // A missing root still answers its path, with missing set, but its favourites come back empty
  // although the document holds "x". In "present root" the blanks around the path are trimmed, and
  // a remembered folder that no longer exists is answered as "". A malformed document gives both
  // commands the same error.
  const Case cases[] = {
      {"no file", std::nullopt, none, "请先选择素材库位置"},
      {"version only", R"({"version": 1})", none, "请先选择素材库位置"},
      {"blank root", R"({"version": 1, "root": "  "})", none, "请先选择素材库位置"},
      {"null root", R"({"version": 1, "root": null})", none, "请先选择素材库位置"},
      {"missing root", R"({"version": 1, "root": ")" + gone + R"(", "favorites": ["x"]})",
       R"(ok:{"root":")" + gone + R"(","lastRelative":"","missing":true,"custom":true,"configured":true,"favorites":[]})",
       "素材库位置不存在，请更换位置"},
      {"root is a file", R"({"version": 1, "root": ")" + (root() / "lib" / "f.txt").string() + R"("})",
       R"(ok:{"root":")" + (root() / "lib" / "f.txt").string() + R"(","lastRelative":"","missing":true,"custom":true,"configured":true,"favorites":[]})",
       "素材库位置不存在，请更换位置"},
      {"present root", R"({"version": 1, "root": " )" + lib + R"( ", "lastRelative": "gone"})",
       R"(ok:{"root":")" + lib + R"(","lastRelative":"","missing":false,"custom":true,"configured":true,"favorites":[]})",
       "ok:{\"folders\":[],\"files\":[{\"name\":\"f.txt\""},
      {"no version", R"({"root": ")" + lib + R"("})", "读取素材库配置失败: missing field `version`",
       "读取素材库配置失败: missing field `version`"},
      {"key twice", R"({"version": 1, "version": 2})", "读取素材库配置失败: duplicate field `version`",
       "读取素材库配置失败: duplicate field `version`"},
      {"wrong type", R"({"version": 1, "favorites": "a"})", "读取素材库配置失败: invalid type: string \"a\", expected a sequence",
       "读取素材库配置失败: invalid type: string \"a\", expected a sequence"},
      {"negative version", R"({"version": -1})", "读取素材库配置失败: invalid value: integer `-1`, expected u32",
       "读取素材库配置失败: invalid value: integer `-1`, expected u32"},
      {"not json", "{", "读取素材库配置失败: ", "读取素材库配置失败: "},
  };
  // The table above only uses this file's path as text, so creating it here is early enough. It
  // serves as the root that is no folder and as the first entry of the present root's listing.
  spit(lib_ / "f.txt", "f");
  for (const auto& c : cases) {
    // Removing the previous row's document keeps the rows independent; the "no file" row writes
    // nothing and relies on this.
    fs::remove(data_dir() / "library.json");
    if (c.document) write_config(*c.document);
    const std::string status = text(call("library_root", json::object{}));
    const std::string list = text(call("library_list", json::object{{"relative", ""}}));
    EXPECT_TRUE(status.starts_with(c.status)) << c.what << ": " << status;
    EXPECT_TRUE(list.starts_with(c.list)) << c.what << ": " << list;
    if (c.document) {
      EXPECT_EQ(config_text(), *c.document) << c.what << ": the status writes nothing";
    }
  }
}

TEST_F(Root, SetRootWritesANewDocumentAndReadsNothing) {
  write_config(R"({"root": "broken"})");  // unreadable: set_root does not read it
  fs::create_directories(lib_ / "Photos");
  fs::create_directory_symlink(lib_, root() / "lib-link");
  // The blank and the newline around the path are trimmed and the link is resolved, so the answer
  // and the document hold the real folder.
  auto a = call("library_set_root", json::object{{"path", " " + (root() / "lib-link").string() + "\n"}});
  const std::string lib = fs::canonical(lib_).string();
  EXPECT_EQ(text(a), R"(ok:{"root":")" + lib + R"(","lastRelative":"","missing":false,"custom":true,"configured":true,"favorites":[]})");
  // Empty fields are left out of the document: without a remembered folder or favourites only the
  // version and the root are written.
  EXPECT_EQ(config_text(), "{\n  \"version\": 1,\n  \"root\": \"" + lib + "\"\n}");

  // Favourites and the remembered folder go when a root is chosen, even the same one.
  ASSERT_TRUE(call("library_open", json::object{{"relative", "Photos"}}));
  ASSERT_TRUE(call("library_favorite", json::object{{"relative", "Photos"}, {"on", true}}));
  // Turning a favourite on raised the version from 1 to 2; opening the folder added lastRelative.
  EXPECT_EQ(config_text(), "{\n  \"version\": 2,\n  \"root\": \"" + lib +
                               "\",\n  \"lastRelative\": \"Photos\",\n  \"favorites\": [\n    \"Photos\"\n  ]\n}");
  ASSERT_TRUE(call("library_set_root", json::object{{"path", lib}}));
  // Choosing a root starts a fresh document, so the version falls back from 2 to 1 along with the
  // dropped keys.
  EXPECT_EQ(config_text(), "{\n  \"version\": 1,\n  \"root\": \"" + lib + "\"\n}");
  // The temporary file used for writing must not stay behind after a successful save.
  EXPECT_FALSE(fs::exists(data_dir() / "library.json.tmp"));
}

TEST_F(Root, SetRootRefusals) {
  spit(lib_ / "f.txt", "f");
  // An empty path is refused like a folder that does not exist. "/." is recognised as the whole
  // disk too, so comparing the text with "/" alone would not be enough.
  const std::pair<std::string, std::string> cases[] = {
      {(lib_ / "f.txt").string(), "请选择一个已有的文件夹"},
      {(root() / "nothing").string(), "请选择一个已有的文件夹"},
      {"", "请选择一个已有的文件夹"},
      {"/", "请选一个普通文件夹，不要选整盘"},
      {"/.", "请选一个普通文件夹，不要选整盘"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(text(call("library_set_root", json::object{{"path", path}})), error) << path;
  // A refusal must not leave a document, otherwise the library would look configured.
  EXPECT_FALSE(fs::exists(data_dir() / "library.json"));
}

TEST_F(Root, ResetRootCreatesTheDefaultFolder) {
  auto a = call("library_reset_root", json::object{});
  // canonical() throws when the path does not exist, so this line already fails the test if the
  // reset did not create the folder.
  const std::string def = fs::canonical(data_dir() / "library").string();
  // The default folder counts as configured but not as custom, which tells it from both a chosen
  // root and no root.
  EXPECT_EQ(text(a), R"(ok:{"root":")" + def + R"(","lastRelative":"","missing":false,"custom":false,"configured":true,"favorites":[]})");
}

TEST_F(Root, LastRelativeIsAnsweredInItsOnDiskForm) {
  use_root();
  fs::create_directories(lib_ / "Photos");
  write_config(R"({"version": 1, "root": ")" + lib_.string() + R"(", "lastRelative": "photos/"})");
  // Letter case counts on this file system: "photos" is not the folder, so nothing is answered.
  EXPECT_EQ(call("library_root", json::object{})->at("lastRelative"), "");
  // Blanks and slashes at both ends are dropped before the lookup: " /Photos/ " is found as
  // "Photos".
  write_config(R"({"version": 1, "root": ")" + lib_.string() + R"(", "lastRelative": " /Photos/ "})");
  EXPECT_EQ(call("library_root", json::object{})->at("lastRelative"), "Photos");
}

TEST_F(Root, VersionRuleOfEachWriter) {
  use_root();
  fs::create_directories(lib_ / "a");
  const std::string head = "{\n  \"version\": ";
  const std::string root_line = ",\n  \"root\": \"" + fs::canonical(lib_).string() + "\"";
  struct Step {
    const char* what;
    std::string before_version;
    // Run only after the step's own document has been written, hence a function and not an answer
    // computed in the table.
    std::function<bridge::Answer()> run;
    std::string after_version;
  };
  // Opening a folder leaves the version alone. Turning a favourite off raises it to at least 1, so
  // 0 becomes 1 and 7 stays. Turning one on sets exactly 2, even when that lowers a 7.
  const Step steps[] = {
      {"open keeps 0", "0", [&] { return call("library_open", json::object{{"relative", "a"}}); }, "0"},
      {"favourite off raises 0", "0", [&] { return call("library_favorite", json::object{{"relative", "a"}, {"on", false}}); }, "1"},
      {"favourite off keeps 7", "7", [&] { return call("library_favorite", json::object{{"relative", "a"}, {"on", false}}); }, "7"},
      {"favourite on sets 2", "7", [&] { return call("library_favorite", json::object{{"relative", "a"}, {"on", true}}); }, "2"},
  };
  for (const auto& s : steps) {
    // Each step starts from a document with only a version and a root, so nothing carries over
    // from the step before.
    write_config(head + s.before_version + root_line + "\n}");
    auto a = s.run();
    ASSERT_TRUE(a) << s.what << ": " << a.error();
    // The comma after the number makes the match exact; without it an expected 1 would also accept
    // 10.
    EXPECT_TRUE(config_text().starts_with(head + s.after_version + ",")) << s.what << ": " << config_text();
  }
}

TEST_F(Root, AFailedWriteKeepsTheOldDocument) {
  use_root();
  fs::create_directories(lib_ / "a");
  // Taken after the root was set, so the comparison below shows that the failed save changed not
  // one byte.
  const std::string before = config_text();
  // A folder in the way of the temporary file makes the write fail before anything is replaced.
  fs::create_directories(data_dir() / "library.json.tmp" / "x");
  auto a = call("library_open", json::object{{"relative", "a"}});
  EXPECT_TRUE(text(a).starts_with("写入素材库配置失败: ")) << text(a);
  EXPECT_EQ(config_text(), before);
}

TEST_F(Root, OnlyAMissingDocumentReadsAsDefault) {
  use_root();
  fs::remove(data_dir() / "library.json");
  // A document that cannot be looked at (here a link loop) is not taken for a missing one, so no
  // writer replaces what it could not read.
  fs::create_symlink(data_dir() / "library.json", data_dir() / "library.json");
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(text(call("library_root", json::object{})), loop);
  // The writer stops at the same read error, before it gets to saving.
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "x"}, {"on", true}})), loop);
  // is_symlink looks at the link itself and does not follow the loop. Had a writer put a new
  // document in place, a regular file would be here.
  EXPECT_TRUE(fs::is_symlink(data_dir() / "library.json"));
}

}  // namespace
}  // namespace library_test
