// File names, types and the records of a transfer, without a network.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "lan/names.hpp"
#include "lan/transfer.hpp"
#include "lan/wire.hpp"

namespace {
namespace fs = std::filesystem;

// Each row isolates one rule of the cleaning. Only the part after the last slash or backslash
// counts, so "a/b/" leaves nothing and falls back to "file". Spaces and dots are stripped from
// both ends, U+3000 included, and control characters become "_", also the two-byte U+0085. A pair
// of dots turns into one "_" from the left, hence "a...b" gives "a_.b". The last two rows sit
// around the 180-byte limit: 196 + 4 bytes lose 20 from the stem, while exactly 180 pass
// unchanged.
TEST(TransferNames, SafeFileNameTable) {
  const std::string letters196(196, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "file"},
      {"a/b/", "file"},
      {"..\\..\\x.txt", "x.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"  .hidden.  ", "hidden"},
      {"a..b", "a_b"},
      {"a...b", "a_.b"},
      {"C:\\data\\报告.pdf", "报告.pdf"},
      {"tab\there", "tab_here"},
      {std::string("x\xC2\x85y"), "x_y"},
      {"\xE3\x80\x80名字\xE3\x80\x80", "名字"},
      {letters196 + ".txt", std::string(176, 'a') + ".txt"},
      {std::string(180, 'b'), std::string(180, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(lan::safe_file_name(c.in), c.out) << c.in;
}

TEST(TransferNames, LongNamesAreCutInBytesAtCharacterBoundaries) {
  // 100 Chinese characters (300 bytes): the stem keeps whole characters within 180 - 4 bytes, so
  // the name with " (9999)" and ".part" still fits a file system's 255 bytes.
  std::string stem;
  // Each character takes 3 bytes in UTF-8, so the 176 bytes left for the stem hold 58 of them: 174
  // bytes, with 2 unused rather than a split character.
  for (int i = 0; i < 100; ++i) stem += "文";
  std::string name = lan::safe_file_name(stem + ".txt");
  EXPECT_EQ(name.size(), 174u + 4u);
  EXPECT_TRUE(name.ends_with(".txt"));
  EXPECT_LE(name.size() + std::string(" (9999).part").size(), 255u);
  // An extension alone over 180 bytes is cut too.
  std::string huge_ext = "x." + std::string(300, 'e');
  EXPECT_LE(lan::safe_file_name(huge_ext).size(), 180u);
  EXPECT_FALSE(lan::safe_file_name(huge_ext).empty());
  // A stem cut right after one of its dots would meet the extension's dot: never "..".
  const std::string cut_at_dot = std::string(175, 'a') + "." + std::string(10, 'b') + ".txt";
  // The stem is 186 bytes and its cut at 176 ends on the dot, which is dropped as well; that
  // leaves 175 letters before ".txt".
  EXPECT_EQ(lan::safe_file_name(cut_at_dot), std::string(175, 'a') + ".txt");
}

TEST(TransferNames, SplitExtAndMimeTables) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(lan::split_ext("photo.jpg"), P("photo", ".jpg"));
  EXPECT_EQ(lan::split_ext("a.tar.gz"), P("a.tar", ".gz"));
  // A leading dot starts no extension, so the whole name is the stem. This is also why ".json"
  // gets the generic type below.
  EXPECT_EQ(lan::split_ext(".env"), P(".env", ""));
  EXPECT_EQ(lan::split_ext(".config.json"), P(".config", ".json"));
  EXPECT_EQ(lan::split_ext("notes"), P("notes", ""));
  EXPECT_EQ(lan::split_ext("end."), P("end", "."));
  EXPECT_EQ(lan::guess_mime("PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(lan::guess_mime(".json"), "application/octet-stream");
  EXPECT_EQ(lan::guess_mime("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(lan::guess_mime("a.MD"), "text/plain");
  EXPECT_EQ(lan::guess_mime("clip.mov"), "video/quicktime");
  EXPECT_EQ(lan::guess_mime(".."), "application/octet-stream");
  EXPECT_EQ(lan::first_file_name(std::nullopt), "文件");
  // The values fit 60 seconds plus one per 80,000 bytes, rounded down: 60 + 12 = 72 and 60 + 50 =
  // 110. For 2 GiB that would be 26,903, but the result is capped at 21,600, six hours.
  EXPECT_EQ(lan::upload_timeout_seconds(1'000'000), 72u);
  EXPECT_EQ(lan::upload_timeout_seconds(4'000'000), 110u);
  EXPECT_EQ(lan::upload_timeout_seconds(2'147'483'648ULL), 21'600u);
}

TEST(TransferNames, UniqueFileNameProbesCandidates) {
  // The process id keeps test runs going on at the same time out of each other's directory; the
  // removal below clears what an earlier run with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("qnames-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(lan::unique_file_name(dir, "note.txt"), dir / "note.txt");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next probe.
  std::ofstream(dir / "note.txt") << "x";
  std::ofstream(dir / "note (2).txt") << "x";
  std::ofstream(dir / "note (3).txt.part") << "x";  // a stale .part does not hold the name
  EXPECT_EQ(lan::unique_file_name(dir, "note.txt"), dir / "note (3).txt");
  // Names held elsewhere count as taken.
  auto held = [&](const fs::path& p) { return p == dir / "note (3).txt"; };
  EXPECT_EQ(lan::unique_file_name(dir, "note.txt", held), dir / "note (4).txt");
  // Only the last component of the name is used, so the result stays inside dir. Without the
  // predicate (3) is free again: the earlier call returned that path but created nothing.
  EXPECT_EQ(lan::unique_file_name(dir, "a/../note.txt"), dir / "note (3).txt");
  fs::remove_all(dir);
}

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened reads as "", so comparing with a non-empty text also proves that
  // the file exists.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each way of moving a finished file, as a file system without one of them leaves it: the file
// arrives whole under a free name, and a taken name (a file, or a link to nowhere) is never replaced.
TEST(TransferNames, MovesNeverReplaceWhicheverWayTheFileSystemAllows) {
  const fs::path dir = fs::temp_directory_path() / ("qmove-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Way {
    const char* name;
    lan::NoReplaceMove first;
  } ways[] = {{"rename", lan::NoReplaceMove::Rename},
              {"link", lan::NoReplaceMove::Link},
              {"exclusive create", lan::NoReplaceMove::ExclusiveCreate}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // This setting outlives the loop and the test, which is why Rename is put back at the end.
    lan::start_moves_with(way.first);
    const fs::path part = dir / "x.part";
    std::ofstream(part) << "received";
    EXPECT_EQ(lan::move_without_replacing(part, dir / "free.txt"), 0);
    EXPECT_EQ(slurp_file(dir / "free.txt"), "received");
    EXPECT_FALSE(fs::exists(part));

    std::ofstream(part) << "second";
    std::ofstream(dir / "taken.txt") << "kept";
    // A check that follows links would report this name as free, and a write through it would
    // create "nowhere". The move has to see the link itself.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(lan::move_without_replacing(part, dir / "taken.txt"), EEXIST);
    EXPECT_EQ(lan::move_without_replacing(part, dir / "dangling"), EEXIST);
    EXPECT_EQ(slurp_file(dir / "taken.txt"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A refused move leaves its source untouched, so the received data can still be moved to
    // another name.
    EXPECT_EQ(slurp_file(part), "second");
    // Every way needs an empty directory: "free.txt" must be free again, and create_symlink throws
    // if "dangling" is still there.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  lan::start_moves_with(lan::NoReplaceMove::Rename);
  fs::remove_all(dir);
}

TEST(TransferRecords, PrepareRequestAndAnswer) {
  lan::DeviceInfo info{"我", "2.0", "Quillomer", "desktop", "ab", 53317, "https", false, std::nullopt};
  std::string body = lan::prepare_request_json(info, {{"id1", "a.txt", 5, "text/plain"}});
  // The comparison is on text, so the order of the members counts too. The empty last field of
  // info is left out instead of being written as null.
  EXPECT_EQ(body,
            R"({"info":{"alias":"我","version":"2.0","deviceModel":"Quillomer","deviceType":"desktop","fingerprint":"ab","port":53317,"protocol":"https","download":false},)"
            R"("files":{"id1":{"id":"id1","fileName":"a.txt","size":5,"fileType":"text/plain"}}})");
  auto res = lan::read_prepare_res(R"({"foo":1,"files":{"id1":"t"},"sessionId":"s"})");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->sessionId, "s");
  EXPECT_EQ(res->files.at("id1"), "t");
  // The answer may also be an array, read by position: the session id first, then the files.
  auto arr = lan::read_prepare_res(R"(["s",{"a":"b"}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->files.at("a"), "b");
  auto missing = lan::read_prepare_res(R"({"sessionId":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `files`"), std::string::npos);
}

TEST(TransferRecords, LanSendFileForms) {
  auto read = [](const char* text) { return lan::read_lan_send_file(boost::json::parse(text)); };
  // With both "path" and "text" present the path form wins, and a null mime reads as no mime.
  auto path = read(R"({"path":"/p","name":"n","mime":null,"text":"t"})");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_path);
  EXPECT_FALSE(path->mime);
  auto text = read(R"({"text":"hi","name":"n.txt"})");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->is_path);
  // In turn: no name for a text, no name for a path, not an object, and a path of the wrong type
  // with no text to fall back on. All give the same message.
  for (const char* bad : {R"({"text":"hi"})", R"({"path":"/p"})", "3", R"({"path":1,"name":"n"})"}) {
    auto r = read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum LanSendFile");
  }
}

}  // namespace
