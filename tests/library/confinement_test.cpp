// No path argument of any library command reaches outside the root.
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "library_fixture.hpp"
#include "platform/open.hpp"

namespace library_test {
namespace {

// Stands in for the desktop: it notes each URI and reports success, so a test can see what would
// have been opened without anything being started.
class RecordingLauncher final : public platform::Launcher {
 public:
  common::Status launch_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  common::Status show_item(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  std::vector<std::string> opened;
};

class Confinement : public LibraryTest {
 protected:
  // A library of: a/b/inner.txt, f.txt, and links in-link -> a, out-dir -> outside,
  // out-file -> outside/secret.txt, dangling -> outside/gone.txt, loop -> loop.
  fs::path make_library(int n) {
    // The number gives each case its own folder, so what the commands rename or delete in one
    // library cannot affect the next.
    fs::path lib = root() / ("lib-" + std::to_string(n));
    spit(lib / "a" / "b" / "inner.txt", "inner");
    spit(lib / "f.txt", "f");
    fs::create_directory_symlink(lib / "a", lib / "in-link");
    fs::create_directory_symlink(outside_, lib / "out-dir");
    fs::create_symlink(outside_ / "secret.txt", lib / "out-file");
    fs::create_symlink(outside_ / "gone.txt", lib / "dangling");
    // A link to itself can never be resolved; following it fails with too many levels of links,
    // which differs from a target that is merely missing.
    fs::create_symlink(lib / "loop", lib / "loop");
    return lib;
  }
  void SetUp() override {
    LibraryTest::SetUp();
    spit(outside_ / "secret.txt", "secret");
    fs::create_directories(outside_ / "sub");
    launcher_ = std::make_shared<RecordingLauncher>();
    // The launcher is global to the process, so TearDown has to take it out again before other
    // tests run.
    platform::set_launcher(launcher_);
  }
  void TearDown() override {
    platform::set_launcher(nullptr);
    LibraryTest::TearDown();
  }
  std::shared_ptr<RecordingLauncher> launcher_;
};

// The content is no real image; the import cases need only well-formed base64.
const std::string kPng = common::base64_encode("png-bytes");

// Every command, once per path argument, with the case's text in that argument.
std::vector<std::pair<std::string, std::function<json::object(const std::string&)>>> path_arguments() {
  // library_move is listed twice because it has two path arguments, each tried while the other one
  // is valid. The remaining arguments are harmless values, so that a refusal comes from the path
  // under test.
  return {
      {"library_list", [](const std::string& p) { return json::object{{"relative", p}}; }},
      {"library_open", [](const std::string& p) { return json::object{{"relative", p}}; }},
      {"library_search", [](const std::string& p) { return json::object{{"relative", p}, {"query", "i"}}; }},
      {"library_favorite", [](const std::string& p) { return json::object{{"relative", p}, {"on", true}}; }},
      {"library_mkdir", [](const std::string& p) { return json::object{{"relative", p}, {"name", "made"}}; }},
      {"library_rename", [](const std::string& p) { return json::object{{"relative", p}, {"name", "renamed"}}; }},
      {"library_move", [](const std::string& p) { return json::object{{"relative", p}, {"dest", ""}}; }},
      {"library_move", [](const std::string& p) { return json::object{{"relative", "f.txt"}, {"dest", p}}; }},
      {"library_delete", [](const std::string& p) { return json::object{{"relative", p}}; }},
      {"library_import", [](const std::string& p) {
         return json::object{{"relative", p}, {"fileName", "imported.png"}, {"bytesBase64", kPng}};
       }},
      {"library_read_text", [](const std::string& p) { return json::object{{"relative", p}}; }},
      {"library_reveal", [](const std::string& p) { return json::object{{"relative", p}}; }},
  };
}

// The commands that take a new entry's name.
std::vector<std::pair<std::string, std::function<json::object(const std::string&)>>> name_arguments() {
  return {
      {"library_mkdir", [](const std::string& n) { return json::object{{"relative", ""}, {"name", n}}; }},
      {"library_rename", [](const std::string& n) { return json::object{{"relative", "f.txt"}, {"name", n}}; }},
      {"library_import", [](const std::string& n) {
         return json::object{{"relative", ""}, {"fileName", n}, {"bytesBase64", kPng}};
       }},
  };
}

TEST_F(Confinement, EscapingPathsAreRefusedByEveryCommand) {
  // The NUL case needs its explicit length of 3, since a plain literal would end after "a".
  // out-dir/new does not exist, so its escape shows only if the link in front of the missing part
  // is resolved.
  const std::string escaping[] = {
      "a/../b", "..", "//etc", "\\\\srv\\s", "C:x", "C:\\x", "a:b", std::string("a\0b", 3),
      "out-dir", "out-dir/sub", "out-dir/new", "out-file",
  };
  int n = 0;
  for (const auto& p : escaping) {
    // Each path starts from an untouched library, as the name commands below may change it.
    use_root(make_library(++n));
    // The snapshot is taken after the library is built and before the first command, so a
    // difference can come only from the commands.
    const auto before = snapshot(outside_);
    for (const auto& [command, args] : path_arguments()) {
      auto a = call(command, args(p));
      // A favourite's path is trimmed of slashes first, so "//etc" is the root's own "etc".
      if (command == "library_favorite" && p == "//etc") EXPECT_EQ(text(a), "文件不存在");
      else EXPECT_EQ(text(a), kEscape) << command << " " << p;
    }
    for (const auto& [command, args] : name_arguments()) {
      auto a = call(command, args(p));
      // Only the refusal is checked, because the reason varies: "a:b" breaks the name rule, while
      // "out-dir" is a valid name that is already taken.
      EXPECT_FALSE(a) << command << " " << p;
    }
    EXPECT_EQ(snapshot(outside_), before) << p;
  }
  // Nothing outside was handed to the desktop either, which a comparison of files could not show.
  EXPECT_TRUE(launcher_->opened.empty());
}

TEST_F(Confinement, PathsInsideResolveUnderTheRoot) {
  struct Case {
    std::string relative;
    std::string listing;  // names() of library_list, or its error
  };
  // Backslashes count as separators, outer blanks and slashes are trimmed, and "." parts are
  // dropped, so " /a/./b/ " is a/b. "/etc" becomes etc under the root, where no such folder
  // exists. Links that cannot be resolved give the plain not-found answer here, not the escape
  // error.
  const Case cases[] = {
      {"", "folders:a,a files:f.txt"},  // in-link lists as its target
      {"a\\b", "folders: files:a/b/inner.txt"},
      {" /a/./b/ ", "folders: files:a/b/inner.txt"},
      {"/etc", "文件夹不存在"},
      {"in-link", "folders:a/b files:"},
      {"dangling", "文件夹不存在"},
      {"loop", "文件夹不存在"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path lib = make_library(++n);
    use_root(lib);
    // The listing comes first, because the loop below renames, moves and deletes within the same
    // library.
    EXPECT_EQ(names(call("library_list", json::object{{"relative", c.relative}})), c.listing) << c.relative;
    const auto before = snapshot(outside_);
    // The answers are ignored on purpose: after a rename the old path may be gone, so later
    // commands can fail. What counts is that the outside folder stays as it was.
    for (const auto& [command, args] : path_arguments()) call(command, args(c.relative));
    EXPECT_EQ(snapshot(outside_), before) << c.relative;
  }
  // make_library names its folders lib-N, so a URI for something inside one must contain this
  // part.
  for (const auto& uri : launcher_->opened) EXPECT_NE(uri.find("/lib-"), std::string::npos) << uri;
}

TEST_F(Confinement, NewNamesNeverWriteThroughALink) {
  use_root(make_library(1));
  // All four names are occupied by links. For dangling and loop, a check that follows the link
  // would find nothing and call the name free.
  for (const std::string name : {"dangling", "loop", "out-file", "out-dir"}) {
    for (const auto& [command, args] : name_arguments()) {
      EXPECT_EQ(text(call(command, args(name))), "这里已经有同名文件") << command << " " << name;
    }
  }
  // Writing through dangling would have created this file. symlink_status looks at the entry
  // itself, so a link left here would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / "gone.txt")));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
}

}  // namespace
}  // namespace library_test
