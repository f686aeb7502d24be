/*
 * Exercises the commands that read, probe and delete files by path, and checks that they stay
 * confined to the application's data directory. The fixture lays out files inside it, a file
 * outside, and links leading from one to the other. Tests then send paths as command arguments and
 * compare the answer, which is either "ok:" with a value or the error text.
 */
#include <boost/json/array.hpp>

#include "docs_fixture.hpp"

namespace {
using namespace docs_test;
namespace json = boost::json;

class AppDataFiles : public DocsTest {
 protected:
  void SetUp() override {
    DocsTest::SetUp();
    spit(data_dir() / "outputs" / "a.png", "PNGDATA");
    spit(data_dir() / "outputs" / "empty.bin", "");
    spit(root() / "outside" / "secret.txt", "secret");
    // One link is itself the file and the other is a folder on the way to it. A check that looked
    // only at the last part of a path would miss the second.
    fs::create_symlink(root() / "outside" / "secret.txt", data_dir() / "outputs" / "link.png");
    fs::create_symlink(root() / "outside", data_dir() / "outdir");
  }
  // Gives the absolute path of something in the data directory, since the commands are sent full
  // paths.
  std::string in(const std::string& rel) const { return (data_dir() / rel).string(); }
  bridge::Answer with_path(std::string_view cmd, const std::string& path) {
    return call(cmd, json::object{{"path", path}});
  }
};

// Each path goes through both commands, so the two must agree: whatever can be read exists, and
// whatever is refused, missing or a folder is reported as absent.
TEST_F(AppDataFiles, ConfinementTable) {
  struct Case {
    std::string path;
    std::string read;    // answer of read_app_data_file
    std::string exists;  // entry of app_data_files_exist
  };
  const std::string dd = data_dir().string();
  std::vector<Case> cases = {
      {in("outputs/a.png"), "ok:\"UE5HREFUQQ==\"", "true"},
      {"  " + in("outputs/a.png") + "\n", "ok:\"UE5HREFUQQ==\"", "true"},          // trimmed
      {dd + "//outputs/./a.png", "ok:\"UE5HREFUQQ==\"", "true"},                     // extra slashes and "."
      {dd + "/outputs/../outputs/a.png", "ok:\"UE5HREFUQQ==\"", "true"},             // ".." that stays inside
      {dd + "/../com.quillomer.desktop/outputs/a.png", "ok:\"UE5HREFUQQ==\"", "true"},  // out and back in
      {in("outputs/empty.bin"), "ok:\"\"", "true"},
      {in("outputs/link.png"), "只能读取应用数据目录内的文件", "false"},             // link to outside
      {in("outdir/secret.txt"), "只能读取应用数据目录内的文件", "false"},            // linked folder
      {dd + "/../../outside/secret.txt", "只能读取应用数据目录内的文件", "false"},   // ".." escape
      {(root() / "outside" / "secret.txt").string(), "只能读取应用数据目录内的文件", "false"},
      {in("outputs/A.png"), "文件不存在", "false"},                                  // letter case matters here
      {in("outputs/missing.png"), "文件不存在", "false"},
      {"", "文件不存在", "false"},
      {in("outputs"), "读文件失败: Is a directory", "false"},
  };
  json::array paths;
  for (const auto& c : cases) {
    EXPECT_EQ(text(with_path("read_app_data_file", c.path)), c.read) << c.path;
    paths.push_back(json::value(c.path));
  }
  // All paths go in one call, and the answer is matched by index. It must therefore have one entry
  // per path in the order sent, and the size is asserted before indexing.
  auto exist = call("app_data_files_exist", json::object{{"paths", paths}});
  ASSERT_TRUE(exist) << exist.error();
  ASSERT_EQ(exist->as_array().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::serialize(exist->as_array()[i]), cases[i].exists) << cases[i].path;
  }
  EXPECT_EQ(text(call("app_data_files_exist", R"({"paths":[]})")), "ok:[]");
}

// Deleting follows the same confinement as reading, but accepts only files.
TEST_F(AppDataFiles, DeleteIsConfinedToFilesInside) {
  EXPECT_EQ(text(with_path("delete_app_data_file", in("outputs/link.png"))), "只能删除应用数据目录内的文件");
  EXPECT_EQ(text(with_path("delete_app_data_file", data_dir().string() + "/../../outside/secret.txt")),
            "只能删除应用数据目录内的文件");
  // The error text alone would not prove that nothing happened, so the file outside is looked up
  // after both attempts.
  EXPECT_TRUE(fs::exists(root() / "outside" / "secret.txt"));

  // The data directory lies within its own bounds, so it is refused for being a folder and not for
  // its place.
  EXPECT_EQ(text(with_path("delete_app_data_file", data_dir().string())), "只能删除文件");
  EXPECT_EQ(text(with_path("delete_app_data_file", in("outputs"))), "只能删除文件");
  EXPECT_EQ(text(with_path("delete_app_data_file", "  ")), "路径无效");
  // Nothing there, inside or outside: nothing to do.
  EXPECT_EQ(text(with_path("delete_app_data_file", in("outputs/gone.png"))), "ok:null");
  EXPECT_EQ(text(with_path("delete_app_data_file", (root() / "nowhere" / "x.png").string())), "ok:null");

  // Surrounding blanks are trimmed here too. Only the named file goes and its folder stays, even
  // though other tests' paths depend on neither.
  EXPECT_EQ(text(with_path("delete_app_data_file", " " + in("outputs/a.png") + " ")), "ok:null");
  EXPECT_FALSE(fs::exists(data_dir() / "outputs" / "a.png"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "outputs"));
}

TEST_F(AppDataFiles, DataDirectoryReachedThroughALinkStillCounts) {
  // When the data home itself is a link, paths through either name are the same files.
  fs::create_symlink(root() / "data", root() / "alias");
  // This path does not begin with the text of data_dir(), so comparing the strings as given would
  // refuse it. Both sides have to be resolved through their links first.
  std::string via_alias = (root() / "alias" / "com.quillomer.desktop" / "outputs" / "a.png").string();
  EXPECT_EQ(text(with_path("read_app_data_file", via_alias)), "ok:\"UE5HREFUQQ==\"");
}

}  // namespace
