/*
 * These tests cover the commands that work on the user's own folders: choosing a free file name,
 * writing decoded Base64, finding the download folder, and opening folders and web links. Each
 * test runs in a temporary home with a recording launcher in place of the desktop, so what would
 * have been opened can be compared as a URI. Most checks call the functions directly and compare
 * the exact error text; the last test goes through the command table to cover argument checking
 * and JSON answers. The environment and the launcher are global to the process, so the fixture
 * sets both up and puts them back.
 */
#include "files/user_files.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "common/runtime.hpp"
#include "platform/open.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

// Stands in for the desktop: remembers what would have been opened, and can refuse.
class RecordingLauncher final : public platform::Launcher {
 public:
  // The URI is recorded before the refusal, so a test can see that an attempt was made even when
  // it failed.
  common::Status launch_uri(const std::string& uri) override {
    launched.push_back(uri);
    if (failure) return common::fail(*failure);
    return {};
  }
  common::Status show_item(const std::string& uri) override {
    shown.push_back(uri);
    if (failure) return common::fail(*failure);
    return {};
  }
  std::vector<std::string> launched, shown;
  // While set, both methods fail with this text; an empty optional means success.
  std::optional<std::string> failure;
};

// Makes the missing parent folders and replaces old contents. The stream is a temporary, so the
// file is flushed and closed by the end of the statement.
void touch(const fs::path& p, std::string_view contents = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << contents;
}

// A file that cannot be opened reads as an empty string, so existence needs its own check where it
// matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test an empty `work_` folder, a launcher that records, and no XDG_CONFIG_HOME, so the
// developer's own settings cannot change a result.
class UserFiles : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below. The
    // optional tells an unset variable from an empty one.
    old_config_ = cfg ? std::optional<std::string>(cfg) : std::nullopt;
    unsetenv("XDG_CONFIG_HOME");
    launcher_ = std::make_shared<RecordingLauncher>();
    platform::set_launcher(launcher_);
    work_ = root() / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    platform::set_launcher(nullptr);
    // A variable that was unset before has to be removed again, since a test may have set it.
    if (old_config_) setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    TempHome::TearDown();
  }
  fs::path work_;
  std::shared_ptr<RecordingLauncher> launcher_;

 private:
  std::optional<std::string> old_config_;
};

// ---------------------------------------------------------------------------------------------
// unique_user_file

struct UniqueCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> existing;  // names already in the folder ("dir/" for a folder)
  std::string file_name;
  std::string expected;  // the answered name inside the folder
};

class UniqueUserFile : public UserFiles, public ::testing::WithParamInterface<UniqueCase> {};

TEST_P(UniqueUserFile, AnswersTheFirstFreeCleanName) {
  const auto& c = GetParam();
  fs::path dir = work_ / "exports";
  for (const auto& e : c.existing) {
    // A trailing slash makes a folder, which occupies the name just as a file does.
    if (e.ends_with('/')) fs::create_directories(dir / e); else touch(dir / e);
  }
  // Cases with nothing in `existing` start without the folder, and iterating a missing folder
  // would throw; they count as 0 entries.
  auto before = fs::exists(dir) ? std::distance(fs::directory_iterator(dir), {}) : 0;
  auto got = files::unique_user_file(dir.string(), c.file_name);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (dir / c.expected).string());
  // Only names the file: the folder holds what it held before.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), before);
}

// Cleaning comes before numbering. "sub/a:b?.png" loses its folder part, then ':' and '?' become
// '_', giving "a_b_.png"; that name and " (1)" are taken, so the answer is "a_b_ (2).png". The
// number goes before the last dot, and ".env", having lost its dot, has no extension left: "env
// (1)". A name with nothing left after trimming falls back to "image.png".
INSTANTIATE_TEST_SUITE_P(
    Table, UniqueUserFile,
    ::testing::Values(
        UniqueCase{"free_name_kept", {}, "cat.png", "cat.png"},
        UniqueCase{"folder_part_and_forbidden_chars", {"a_b_.png", "a_b_ (1).png"}, "sub/a:b?.png", "a_b_ (2).png"},
        UniqueCase{"backslash_folder_part", {}, "C:\\pics\\x.png", "x.png"},
        UniqueCase{"all_seven_replaced", {}, "a\"b*c|d<e>f.txt", "a_b_c_d_e_f.txt"},
        UniqueCase{"dots_and_blanks_trimmed", {}, " ..report.. ", "report"},
        UniqueCase{"only_dots", {}, "...", "image.png"},
        UniqueCase{"only_blanks", {}, "   ", "image.png"},
        UniqueCase{"empty", {}, "", "image.png"},
        UniqueCase{"unicode_blanks", {}, "\u3000图.png\u00a0", "图.png"},
        UniqueCase{"leading_dot_dropped_then_numbered", {"env"}, ".env", "env (1)"},
        UniqueCase{"last_dot_splits", {"photo.final.png"}, "photo.final.png", "photo.final (1).png"},
        UniqueCase{"a_folder_takes_the_name", {"cat.png/"}, "cat.png", "cat (1).png"},
        UniqueCase{"gaps_are_not_filled_before_the_plain_name", {"cat (1).png"}, "cat.png", "cat.png"},
        UniqueCase{"control_chars_kept", {}, "a\tb.png", "a\tb.png"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserFiles, UniqueUserFileCreatesTheFolderWithItsParents) {
  fs::path dir = work_ / "new" / "deep";
  // The blanks and the newline around the folder are trimmed. The folder is created, but the file
  // is not.
  auto got = files::unique_user_file("  " + dir.string() + "\n", "a.png");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (dir / "a.png").string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UserFiles, UniqueUserFileRefusesFoldersThatAreNotAbsolute) {
  // Drive letters do not make a path absolute here, and '~' is not expanded, so these all get the
  // same error.
  for (std::string dir : {"", "   ", "exports", "C:exports", "./exports", "D:\\exports", "~/exports"}) {
    auto got = files::unique_user_file(dir, "a.png");
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error(), "目录无效") << dir;
  }
}

TEST_F(UserFiles, UniqueUserFileReportsAFolderThatCannotBeMade) {
  // A plain file where a parent folder is needed makes creating "sub" fail.
  touch(work_ / "blocker");
  auto got = files::unique_user_file((work_ / "blocker" / "sub").string(), "a.png");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("无法创建保存目录: ")) << got.error();
}

TEST_F(UserFiles, UniqueUserFileGivesUpAfterTenThousandNames) {
  fs::path dir = work_ / "full";
  touch(dir / "a.png");
  // With the plain name this makes 10000 taken names: "a.png" and the numbers 1 to 9999.
  for (int n = 1; n <= 9999; ++n) touch(dir / ("a (" + std::to_string(n) + ").png"), "");
  auto got = files::unique_user_file(dir.string(), "a.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "目录里同名文件太多");
  // Freeing the highest number shows that 9999 is still tried before giving up.
  fs::remove(dir / "a (9999).png");
  EXPECT_EQ(files::unique_user_file(dir.string(), "a.png").value(), (dir / "a (9999).png").string());
}

// ---------------------------------------------------------------------------------------------
// write_user_file

TEST_F(UserFiles, WriteUserFileCreatesFoldersAndReplacesFiles) {
  fs::path target = work_ / "new" / "deep" / "file.png";
  ASSERT_TRUE(files::write_user_file(target.string(), "aGVsbG8gd29ybGQ="));
  EXPECT_EQ(slurp(target), "hello world");
  // Replacing a longer file leaves nothing of the old contents behind.
  ASSERT_TRUE(files::write_user_file(" " + target.string() + " ", "  aGk=\n"));
  EXPECT_EQ(slurp(target), "hi");
  // Empty contents are valid Base64 for zero bytes: the file is emptied and no error comes back.
  ASSERT_TRUE(files::write_user_file(target.string(), ""));
  EXPECT_EQ(slurp(target), "");
}

TEST_F(UserFiles, WriteUserFileKeepsBinaryBytes) {
  fs::path target = work_ / "bytes.bin";
  // The data uses both '/' and '+', so it also pins the standard alphabet. The expected string
  // needs its explicit length because it begins with a zero byte.
  ASSERT_TRUE(files::write_user_file(target.string(), "AP8Q/+8="));  // 00 ff 10 ff ef
  EXPECT_EQ(slurp(target), std::string("\x00\xff\x10\xff\xef", 5));
}

TEST_F(UserFiles, WriteUserFileRefusesBadPathsAndBadBase64) {
  for (std::string path : {"", "  ", "out.png", "C:\\out.png", "C:out.png"}) {
    auto got = files::write_user_file(path, "aGk=");
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), "保存路径无效") << path;
  }
  fs::path target = work_ / "never.png";
  // Decoding is strict: padding must be present and stand at the end, blanks are allowed around
  // the data but not inside, and the URL alphabet is refused. "aGl=" fails because its spare bits
  // are not zero: 'l' is 37 (100101) and its last two bits are unused, whereas 'k' in "aGk=" is 36
  // (100100).
  for (std::string data : {"aGk", "aG=k", "a===", "aGk==", "aGl=", "aQ==x", "a Gk=", "-_8=", "aGk=aGk=", "@@@@"}) {
    auto got = files::write_user_file(target.string(), data);
    ASSERT_FALSE(got) << data;
    EXPECT_EQ(got.error(), "图片数据不是合法的 base64") << data;
  }
  // Refused data must not leave even an empty file, so decoding has to succeed before the target
  // is created.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(UserFiles, WriteUserFileReportsFolderAndWriteFailures) {
  touch(work_ / "blocker");
  auto folder = files::write_user_file((work_ / "blocker" / "x.png").string(), "aGk=");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("无法创建保存目录: ")) << folder.error();

  // Here the parent folder is fine and the target itself is a folder, so the failure comes from
  // writing and carries the other prefix.
  fs::create_directories(work_ / "adir");
  auto write = files::write_user_file((work_ / "adir").string(), "aGk=");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("写入文件失败: ")) << write.error();
}

// ---------------------------------------------------------------------------------------------
// system_download_dir

TEST_F(UserFiles, DownloadFolderComesFromTheUserDirs) {
  fs::path home = root();
  struct Case {
    const char* dirs_file;  // contents of user-dirs.dirs, nullptr for no file
    fs::path expected;
  };
  // The last valid line wins, and blanks before the key and a carriage return after the value are
  // tolerated. A value must be absolute or begin with "$HOME/"; "$HOMEfoo", a relative value, a
  // commented line or a missing file all lead to "Downloads" in the home folder.
  const Case cases[] = {
      {nullptr, home / "Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
      {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", home / "My\"Files"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/a\"\r\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DOWNLOAD_DIR=relative\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEfoo\"\n", home / "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"/x\"\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    // Without this, the case that has no file would read the one left by a case before it.
    fs::remove_all(home / ".config");
    if (c.dirs_file) touch(home / ".config" / "user-dirs.dirs", c.dirs_file);
    auto got = files::system_download_dir();
    ASSERT_TRUE(got) << (c.dirs_file ? c.dirs_file : "<none>");
    EXPECT_EQ(*got, c.expected.string()) << (c.dirs_file ? c.dirs_file : "<none>");
  }
}

TEST_F(UserFiles, DownloadFolderFollowsXdgConfigHome) {
  touch(root() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  setenv("XDG_CONFIG_HOME", (root() / "cfg").c_str(), 1);
  EXPECT_EQ(files::system_download_dir().value(), (root() / "Fetched").string());
  // A relative value must not be resolved against the working directory. The lookup goes back to
  // `.config` in the home folder, which has no file here, hence "Downloads".
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // invalid: ignored
  EXPECT_EQ(files::system_download_dir().value(), (root() / "Downloads").string());
}

TEST_F(UserFiles, DownloadFolderNeedsAHome) {
  unsetenv("HOME");  // TempHome restores it
  auto got = files::system_download_dir();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "找不到本机下载目录");
}

// ---------------------------------------------------------------------------------------------
// open_user_dir, open_data_dir, open_external_url

TEST_F(UserFiles, OpenUserDirChecksThePathBeforeLaunching) {
  touch(work_ / "plain.txt");
  struct Case {
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"", "目录无效"},
      {"relative/dir", "目录无效"},
      {"C:\\Users", "目录无效"},
      {(work_ / "missing").string(), "目录不存在"},
      {(work_ / "plain.txt").string(), "目录不存在"},
  };
  for (const auto& c : cases) {
    auto got = files::open_user_dir(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
  // Each path was turned down before the launcher was reached.
  EXPECT_TRUE(launcher_->launched.empty());
}

TEST_F(UserFiles, OpenUserDirHandsAFileUriToTheDesktop) {
  // A blank, a '#' and a non-ASCII character each need escaping in a URI; a bare '#' would start a
  // fragment and cut the path short.
  fs::path dir = work_ / "my dir #1" / "图";
  fs::create_directories(dir);
  ASSERT_TRUE(files::open_user_dir("\t" + dir.string() + " "));
  ASSERT_EQ(launcher_->launched.size(), 1u);
  // This reference is good only until the next launch, because push_back may move the strings.
  const std::string& uri = launcher_->launched[0];
  EXPECT_TRUE(uri.starts_with("file:///")) << uri;
  // The character is escaped byte by byte from its UTF-8 form, E5 9B BE.
  EXPECT_TRUE(uri.ends_with("/my%20dir%20%231/%E5%9B%BE")) << uri;

  // A link to a folder is a folder.
  fs::create_directory_symlink(dir, work_ / "link");
  EXPECT_TRUE(files::open_user_dir((work_ / "link").string()));

  launcher_->failure = "Failed to launch";
  auto got = files::open_user_dir(dir.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "无法打开文件夹: Failed to launch");
}

TEST_F(UserFiles, OpenDataDirOpensTheDataDirectory) {
  ASSERT_TRUE(files::open_data_dir());
  ASSERT_EQ(launcher_->launched.size(), 1u);
  // The expected URI is built with the same helper, so this checks which folder is opened and not
  // how it is escaped.
  EXPECT_EQ(launcher_->launched[0], platform::file_uri(data_dir()).value());
  EXPECT_TRUE(fs::is_directory(data_dir()));

  launcher_->failure = "no file manager";
  auto got = files::open_data_dir();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "无法打开文件夹: no file manager");
}

TEST_F(UserFiles, OpenExternalUrlOpensOnlyWebLinks) {
  ASSERT_TRUE(files::open_external_url("  https://example.com/a?b=1#c \n"));
  ASSERT_TRUE(files::open_external_url("http://127.0.0.1:8080/"));
  // Only the surrounding blanks go; the query and the fragment reach the launcher unchanged.
  EXPECT_EQ(launcher_->launched, (std::vector<std::string>{"https://example.com/a?b=1#c", "http://127.0.0.1:8080/"}));

  for (std::string url : {"", "mailto:someone@example.com", "HTTPS://EXAMPLE.COM", "Http://x", "file:///etc/passwd",
                          "javascript:alert(1)", "ftp://example.com", "https:/x", "//example.com", "x https://a"}) {
    auto got = files::open_external_url(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(), "只能打开 http(s) 链接") << url;
  }
  // Still the two from above, so no refused link was launched.
  EXPECT_EQ(launcher_->launched.size(), 2u);
}

TEST_F(UserFiles, OpenExternalUrlMasksTheLaunchError) {
  // The message repeats the link, as a desktop's error may. The key-like value in the query must
  // be gone from the answer while the start of the message stays readable.
  launcher_->failure = "cannot open https://x/?p=sk-abcdefghijklmnop";
  auto got = files::open_external_url("https://x/?p=sk-abcdefghijklmnop");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().find("abcdefghijklmnop"), std::string::npos) << got.error();
  EXPECT_TRUE(got.error().starts_with("cannot open https://x/")) << got.error();
}

TEST_F(UserFiles, RevealFileFallsBackToTheFolder) {
  fs::path file = work_ / "a b.png";
  touch(file);
  ASSERT_TRUE(platform::reveal_file(file));
  // Selecting the file is tried first, and when that works the folder is not opened as well.
  EXPECT_EQ(launcher_->shown, (std::vector<std::string>{platform::file_uri(file).value()}));
  EXPECT_TRUE(launcher_->launched.empty());

  // A file manager without the selection interface: the folder opens instead. (The recording
  // launcher fails both, so the folder's failure is what comes back.)
  launcher_->failure = "not supported";
  auto got = platform::reveal_file(file);
  EXPECT_FALSE(got);
  EXPECT_EQ(launcher_->launched, (std::vector<std::string>{platform::file_uri(work_).value()}));
}

// ---------------------------------------------------------------------------------------------
// Through the command table

TEST_F(UserFiles, CommandsAnswerThroughTheDispatcher) {
  bridge::CommandTable table;
  files::register_user_file_commands(table);
  bridge::Dispatcher d(table, common::runtime());
  // Folds both outcomes into one string: a success is "ok:" plus the JSON answer, a failure is the
  // bare error text. An answer that is a string therefore appears in quotes.
  auto call = [&](std::string_view name, std::string_view args) {
    auto a = bridge::call(d, name, json::parse(args).as_object());
    return a ? "ok:" + json::serialize(*a) : a.error();
  };
  json::object args;
  args["dir"] = work_.string();
  args["fileName"] = "x.png";
  EXPECT_EQ(call("unique_user_file", json::serialize(args)), "ok:" + json::serialize(json::value((work_ / "x.png").string())));

  json::object write;
  write["path"] = (work_ / "x.png").string();
  write["contentsBase64"] = "aGk=";
  EXPECT_EQ(call("write_user_file", json::serialize(write)), "ok:null");
  EXPECT_EQ(slurp(work_ / "x.png"), "hi");

  EXPECT_EQ(call("system_download_dir", "{}"), "ok:" + json::serialize(json::value((root() / "Downloads").string())));
  EXPECT_EQ(call("open_external_url", R"({"url":"https://example.com"})"), "ok:null");
  EXPECT_EQ(call("open_data_dir", "{}"), "ok:null");
  EXPECT_EQ(call("open_user_dir", R"({"path":"nope"})"), "目录无效");
  // Missing and mistyped arguments are reported by name, in a wording different from the
  // functions' own errors.
  EXPECT_EQ(call("write_user_file", R"({"path":"/tmp/x"})"),
            "invalid args `contentsBase64` for command `write_user_file`: command write_user_file missing required key contentsBase64");
  // A null is refused as the wrong type and is not taken as an empty folder name.
  EXPECT_EQ(call("unique_user_file", R"({"dir":null,"fileName":"a"})"),
            "invalid args `dir` for command `unique_user_file`: invalid type: null, expected a string");
}

}  // namespace
