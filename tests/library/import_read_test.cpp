// Import, text reading and reveal.
#include <sys/stat.h>

#include <memory>

#include "library_fixture.hpp"
#include "platform/open.hpp"

namespace library_test {
namespace {

using Import = LibraryTest;
using ReadText = LibraryTest;

// 50 * 1024 * 1024 bytes, and itself still allowed: the tests use this size as the last good one
// and one byte more as the first refused.
constexpr size_t kLimit = 52'428'800;

// Arguments for an import whose content is sent along as base64 instead of being read from a path.
json::object bytes_into(std::string_view relative, std::string_view name, std::string_view base64) {
  return json::object{{"relative", relative}, {"fileName", name}, {"bytesBase64", base64}};
}

TEST_F(Import, Base64FormAndBounds) {
  use_root();
  // Whitespace around the text is trimmed, but a line break within it is an error. Padding is
  // required, and the URL alphabet with "-" is not accepted. In "aGVsbG9=" the 9 stands for 61,
  // binary 111101, whose last two bits belong to no byte; the valid 8 is 60, 111100.
  const std::pair<std::string, std::string> cases[] = {
      {"aGVsbG8=", "ok"},
      {"\n aGVsbG8=\r\n", "ok"},
      {"aGVs\nbG8=", "文件数据不是合法的 base64"},
      {"aGVsbG8", "文件数据不是合法的 base64"},
      {"aGVsbG9=", "文件数据不是合法的 base64"},  // unused bits set
      {"aGVs-G8=", "文件数据不是合法的 base64"},
  };
  int n = 0;
  for (const auto& [b64, expected] : cases) {
    auto a = call("library_import", bytes_into("", "f" + std::to_string(++n) + ".txt", b64));
    EXPECT_EQ(a ? "ok" : a.error(), expected) << b64;
  }
  // f2.txt comes from the second case, the one with whitespace around it, and shows that the
  // trimming did not alter the content.
  EXPECT_EQ(slurp(lib_ / "f2.txt"), "hello");

  // "xxx" is "eHh4"; the limit is 3 * 17,476,266 + 2 bytes.
  std::string x3;
  // Room for the repeated groups and one more, so the string of about 70 MB is not copied again
  // and again as it grows.
  x3.reserve(4 * 17'476'267);
  for (size_t i = 0; i < 17'476'266; ++i) x3 += "eHh4";
  // "eHg=" adds two bytes and reaches the limit exactly. "eHh4" below has the same length as text
  // but adds three, so the encoded length alone cannot tell the two apart.
  auto a = call("library_import", bytes_into("", "exact.bin", x3 + "eHg="));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("bytes"), kLimit);
  EXPECT_EQ(text(call("library_import", bytes_into("", "over.bin", x3 + "eHh4"))), "超过 50MB");
  // The size is refused without leaving a file behind.
  EXPECT_FALSE(fs::exists(lib_ / "over.bin"));
}

TEST_F(Import, WhichSourceWins) {
  use_root();
  spit(outside_ / "source.png", "from-path");
  fs::create_directories(lib_ / "in");
  const std::string src = (outside_ / "source.png").string();
  // Bytes win when both sources are given, and fileName then sets the name.
  auto a = call("library_import", json::object{{"relative", "in"}, {"fileName", "given.png"}, {"bytesBase64", common::base64_encode("from-bytes")}, {"srcPath", src}});
  EXPECT_EQ(a->at("relative"), "in/given.png");
  EXPECT_EQ(slurp(lib_ / "in" / "given.png"), "from-bytes");
  // Blank bytes count as absent, so the path is used. It is trimmed, and the new file takes the
  // name of the source; fileName is ignored.
  a = call("library_import", json::object{{"relative", "in"}, {"fileName", "ignored.png"}, {"bytesBase64", "  "}, {"srcPath", " " + src + " "}});
  ASSERT_TRUE(a) << a.error();
  // The whole text is compared, which fixes the order of the keys too. The time cannot be known
  // beforehand, so it is taken from the answer itself. The 9 bytes are "from-path".
  EXPECT_EQ(json::serialize(*a), R"({"name":"source.png","relative":"in/source.png","path":")" +
                                     fs::canonical(lib_ / "in" / "source.png").string() + R"(","kind":"image","bytes":9,"modifiedAt":)" +
                                     std::to_string(a->at("modifiedAt").as_int64()) + "}");
  EXPECT_EQ(slurp(outside_ / "source.png"), "from-path");  // copied, not moved
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", src}})), "这里已经有同名文件");
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"bytesBase64", " "}})), "没有可导入的文件");
  // Bytes carry no name of their own, so without fileName the name is empty.
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"bytesBase64", "eA=="}})), "名字不能为空");
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "none"}, {"srcPath", src}})), "文件夹不存在");
  // A folder and a missing path get the same answer as the special files below.
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", outside_.string()}})), "源不是普通文件");
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", (outside_ / "none").string()}})), "源不是普通文件");
  // A source that is not a regular file would hang the command (a FIFO) or never end (a device).
  ::mkfifo((outside_ / "pipe.png").c_str(), 0600);
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", (outside_ / "pipe.png").string()}})), "源不是普通文件");
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", "/dev/zero"}})), "源不是普通文件");
  // One byte over the limit: it applies to copies from a path as well as to base64.
  std::string big(kLimit + 1, 'x');
  spit(outside_ / "big.bin", big);
  EXPECT_EQ(text(call("library_import", json::object{{"relative", "in"}, {"srcPath", (outside_ / "big.bin").string()}})), "超过 50MB");
}

TEST_F(Import, AWriteFailingMidwayLeavesNothing) {
  use_root();
  spit(outside_ / "big.bin", std::string(256 * 1024, 'x'));
  // Meant to run inside the child process only: a lowered hard limit cannot be raised again
  // without privileges and would hamper the later tests.
  auto limited = [] {
    // By default this signal ends the process. When it is ignored, the write fails with an error
    // the command can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const std::string too_large = "File too large (os error 27)";
  // 256 KB against a limit of 64 KB: the file is opened and partly written before the failure,
  // which is the state that needs cleaning up. Both sources are tried.
  EXPECT_EQ(call_in_child("library_import", bytes_into("", "bytes.bin", common::base64_encode(std::string(256 * 1024, 'y'))), limited), too_large);
  EXPECT_EQ(call_in_child("library_import", json::object{{"relative", ""}, {"srcPath", (outside_ / "big.bin").string()}}, limited), too_large);
  // A part left behind would look like a complete import and keep its name occupied.
  EXPECT_FALSE(fs::exists(lib_ / "bytes.bin"));
  EXPECT_FALSE(fs::exists(lib_ / "big.bin"));
  // The name is free for a retry.
  EXPECT_TRUE(call("library_import", json::object{{"relative", ""}, {"srcPath", (outside_ / "big.bin").string()}}));
}

TEST_F(ReadText, DecodingAndBounds) {
  use_root();
  spit(lib_ / "bom.txt", "\xef\xbb\xbfhi");
  spit(lib_ / "gbk.txt", "\xc4\xe3\xba\xc3");  // 你好 in GBK
  spit(lib_ / "notes.TXT", "notes");
  spit(lib_ / "photo.png", "png");
  fs::create_directories(lib_ / "folder.txt");
  ::mkfifo((lib_ / "pipe.txt").c_str(), 0600);
  // The text limit counts characters, not bytes: this text is twice as long in bytes and still
  // passes, while one more letter makes over.txt too long.
  std::string exact;
  for (int i = 0; i < 100'000; ++i) exact += "字a";  // 200,000 characters, 400,000 bytes
  spit(lib_ / "exact.txt", exact);
  spit(lib_ / "over.txt", exact + "b");
  spit(lib_ / "huge.txt", std::string(kLimit + 1, 'x'));
  // The byte order mark is kept, and invalid UTF-8 is replaced rather than refused. The extension
  // is compared without regard to case. A folder or FIFO named .txt passes by name and is stopped
  // by its type; opening the FIFO could block forever. huge.txt is over the byte limit and gets
  // that message, not the one for long text.
  const std::pair<const char*, std::string> cases[] = {
      {"bom.txt", "ok:\"\xef\xbb\xbfhi\""},
      {"gbk.txt", "ok:\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // c4 | e3 ba | c3
      {"notes.TXT", "ok:\"notes\""},
      {"photo.png", "不是文本"},
      {"folder.txt", "不是文件"},
      {"pipe.txt", "不是文件"},
      {"missing.txt", "不是文件"},
      {"over.txt", "文本太长"},
      {"huge.txt", "超过 50MB"},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(text(call("library_read_text", json::object{{"relative", r}})), expected) << r;
  // Kept out of the table so that a failure does not print the whole text.
  auto a = call("library_read_text", json::object{{"relative", "exact.txt"}});
  EXPECT_EQ(a->as_string().size(), exact.size());
}

// Records which of the two ways of opening was chosen, and can be told to fail.
class RecordingLauncher final : public platform::Launcher {
 public:
  common::Status launch_uri(const std::string& uri) override { return record("open " + uri); }
  common::Status show_item(const std::string& uri) override { return record("show " + uri); }
  common::Status record(std::string what) {
    // The call is noted before the failure is returned, so failed attempts appear in the list too.
    calls.push_back(std::move(what));
    if (failure) return common::fail(*failure);
    return {};
  }
  std::vector<std::string> calls;
  // While this is empty, calls succeed; otherwise its text is the error.
  std::optional<std::string> failure;
};

TEST_F(LibraryTest, Reveal) {
  use_root();
  spit(lib_ / "a b" / "c.png", "x");
  auto launcher = std::make_shared<RecordingLauncher>();
  platform::set_launcher(launcher);
  // The URIs hold resolved paths, so the expected ones start from the canonical root in case the
  // temporary folder is reached through a link.
  const std::string base = "file://" + fs::canonical(lib_).string();
  EXPECT_EQ(text(call("library_reveal", json::object{{"relative", "a b/c.png"}})), "ok:null");
  EXPECT_EQ(text(call("library_reveal", json::object{{"relative", "a b"}})), "ok:null");
  EXPECT_EQ(text(call("library_reveal", json::object{{"relative", "none"}})), "文件不存在");
  // The launcher's own text is passed on behind the command's message.
  launcher->failure = "no file manager";
  EXPECT_EQ(text(call("library_reveal", json::object{{"relative", "a b"}})), "无法打开文件夹: no file manager");
  platform::set_launcher(nullptr);
  // A file is shown in its folder and a folder is opened. The missing path never reached the
  // launcher, and the third entry is the failed attempt. Spaces are percent-encoded. The local
  // pointer keeps the recorder alive after it was unset.
  EXPECT_EQ(launcher->calls, (std::vector<std::string>{"show " + base + "/a%20b/c.png", "open " + base + "/a%20b", "open " + base + "/a%20b"}));
}

}  // namespace
}  // namespace library_test
