/*
 * Builds work packs in a temporary home and checks them with other readers, Python's zipfile and
 * libzip, then feeds good and malformed packs to the extractor. Each test first writes its source
 * files and, when a whole row is packed, a tasks.json. It then calls the collector, the packer or
 * the extractor, and looks at both the returned value and what is left on disk. Tests that alter a
 * file during packing share one read hook, which has to be set before the pack is written and
 * cleared straight after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <fstream>
#include <list>

#include "common/json_text.hpp"
#include "lan/pack_work.hpp"
#include "lan/work_catalog.hpp"
#include "support/command_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::slurp;
using testsupport::spit;

// The result is dereferenced unchecked, so the text must be valid JSON; a caller expecting a parse
// failure can't use this.
json::value parse(std::string_view text) { return *common::parse_json_text(text); }

// Each path sits two levels down, at cells[i].image.path, so collection has to walk nested objects
// to find it.
json::value row_with_paths(const std::vector<std::string>& paths) {
  json::array cells;
  for (const auto& p : paths) cells.push_back(json::object{{"image", json::object{{"path", p}}}});
  return json::object{{"id", "r1"}, {"cells", cells}, {"status", "done"}};
}

// Gives a file its size without writing data: the stream's own scope creates and closes an empty
// file, then truncate extends it as a hole. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary); }
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

class CollectFiles : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir = data_dir();
    fs::create_directories(dir);
  }
  fs::path dir;
};

// Each case pairs a path as written in the row with the text that replaces it. Placeholders number
// accepted files only, in order of first appearance: after a.png (0) and b.png (1) come six
// refused paths, and link-in.png still gets 2.
TEST_F(CollectFiles, AcceptsOnlyRegularFilesBelowTheWorkFolders) {
  spit(dir / "outputs/a.png", "A");
  spit(dir / "grid-files/b.png", "BB");
  spit(root() / "user/x.png", "X");
  // This sibling folder's name begins with the full text of the data directory, so a plain string
  // prefix test would let it in.
  spit(fs::path(dir.native() + "-old") / "outputs/old.png", "O");
  fs::create_directories(dir / "outputs/folder");
  // Written inside a work folder but pointing outside it, so the target decides and the path is
  // refused. The link in refs below stays inside and is accepted.
  fs::create_symlink(root() / "user/x.png", dir / "outputs/link-out.png");
  fs::create_symlink(dir / "outputs", root() / "alias");
  spit(dir / "refs/r.png", "RRR");
  fs::create_symlink(dir / "refs/r.png", dir / "refs/link-in.png");

  struct Case {
    std::string path;
    std::string expect;  // the placeholder or ""
  };
  const std::string a = (dir / "outputs/a.png").string();
  const std::vector<Case> cases{
      {a, "__lan/0"},
      {(dir / "grid-files/b.png").string(), "__lan/1"},
      {(root() / "user/x.png").string(), ""},
      {dir.string() + "-old/outputs/old.png", ""},
      {(dir / "outputs/missing.png").string(), ""},
      {(dir / "outputs/folder").string(), ""},
      {(dir / "outputs/link-out.png").string(), ""},
      {(root() / "alias/a.png").string(), ""},  // lies inside, but its written form shows no folder
      {(dir / "refs/link-in.png").string(), "__lan/2"},
      {"   ", ""},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  paths.push_back(a);
  paths.push_back(a);  // the same text thrice is one file
  auto got = lan::collect_work_files(dir, row_with_paths(paths));
  ASSERT_TRUE(got) << got.error();
  // Refused paths are in the map with empty text, not absent: at() would throw for a missing key.
  for (const auto& c : cases) EXPECT_EQ(got->rewrite.at(c.path), c.expect) << c.path;
  ASSERT_EQ(got->files.size(), 3u);
  EXPECT_EQ(got->files[0].dest_dir, "outputs");
  EXPECT_EQ(got->files[1].dest_dir, "grid-files");
  EXPECT_EQ(got->files[2].dest_dir, "refs");
  // The name is that of the link as written, not of its target r.png.
  EXPECT_EQ(got->files[2].name, "link-in.png");
  // One, two and three bytes: a.png counts once though it is named three times, and the link
  // counts with its target's size.
  EXPECT_EQ(got->total_bytes, 1u + 2u + 3u);
}

// The directory is passed through a link while the row names the real folder. The two texts share
// no prefix, so the match has to rest on the resolved directory.
TEST_F(CollectFiles, DataDirectoryBehindALink) {
  spit(dir / "outputs/a.png", "A");
  fs::create_symlink(dir, root() / "linked-data");
  auto got = lan::collect_work_files(root() / "linked-data", row_with_paths({(dir / "outputs/a.png").string()}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->files.size(), 1u);
}

TEST_F(CollectFiles, Limits) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;
    bool ok;
  };
  const std::vector<Case> cases{
      {"exactly 2 GiB", {2 * kGiB}, true},
      {"one byte more", {2 * kGiB + 1}, false},
      {"two of 1.5 GiB", {3 * kGiB / 2, 3 * kGiB / 2}, false},
      {"80 files", std::vector<std::uint64_t>(80, 1), true},
      {"81 files", std::vector<std::uint64_t>(81, 1), false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The index keeps the paths distinct; equal paths would count as one file and the 81-file
      // case would pass. Files left by earlier cases don't matter, as only paths named in the row
      // are collected.
      const fs::path p = dir / "outputs" / (c.name + "-" + std::to_string(i));
      sparse(p, c.sizes[i]);
      paths.push_back(p.string());
    }
    auto got = lan::collect_work_files(dir, row_with_paths(paths));
    if (c.ok) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Too many files gives the same text as too many bytes, even for 81 files of one byte.
      EXPECT_EQ(got.error(), "这份太大，超过 2 GB") << c.name;
    }
  }
}

// An object's own path comes before its other members, which follow in ascending key order: "0" at
// the root, then "1" and its nested "2" under b, and "3" under z last. The empty path and the
// numeric one yield nothing.
TEST(PackWalk, PathsInAscendingKeyOrderDepthFirst) {
  const auto v = parse(R"({"z":{"path":"3"},"b":[{"path":"1","a":{"path":"2"}}],"path":"0","e":{"path":""},"n":{"path":5}})");
  EXPECT_EQ(lan::collect_path_strings(v), (std::vector<std::string>{"0", "1", "2", "3"}));
  // Unescaped, the input is \\?\C:\a\b: the extended-length prefix goes and backslashes become
  // slashes.
  EXPECT_EQ(lan::normalize_path_text("\\\\?\\C:\\a\\b"), "C:/a/b");
}

// In these cases an object with "cells", even when that is an empty object, loses its queue and
// error fields and goes back to idle, also when nested under rows. A node without cells keeps its
// "done". Only a dataUrl that is text is blanked, and an empty "save" gains no "dir".
TEST(PackWalk, ClearRunFields) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"cells":[],"status":"running","queueTaskId":"q","error":"e","activeAiIndex":1,"completedAiIndexes":[1],"failedAiIndex":2,"keep":1})",
       R"({"cells":[],"keep":1,"status":"idle"})"},
      {R"({"nodes":[{"status":"done","dataUrl":"data:x"}]})", R"({"nodes":[{"dataUrl":"","status":"done"}]})"},
      {R"({"dataUrl":5,"save":{"dir":"/home/u","x":1}})", R"({"dataUrl":5,"save":{"dir":"","x":1}})"},
      {R"({"save":{},"rows":[{"cells":{},"status":"x","save":{"dir":"d"}}]})",
       R"({"rows":[{"cells":{},"save":{"dir":""},"status":"idle"}],"save":{}})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    lan::clear_run_fields(v);
    // The comparison is by text, and the output has its keys in ascending order, so the expected
    // text of a new case must list them that way.
    EXPECT_EQ(common::to_compact_text(v), c.out) << c.in;
  }
}

// A shared row with two pictures, one referenced twice, and a path outside the data directory.
class PackRoundTrip : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir = data_dir();
    // 100000 + 3 bytes, the 100003 that the Python check expects for files/0.
    spit(dir / "outputs/one.png", std::string(100000, 'a') + "end");
    spit(dir / "grid-files/two.jpg", "two");
    spit(root() / "mine.png", "private");
    const std::string one = (dir / "outputs/one.png").string();
    // The id holds a space and a slash and has to come through the lookup and the manifest
    // unchanged. The row is left in a running state so that packing has something to clear.
    tasks = json::object{
        {"groups", json::array{json::object{{"id", "g"}, {"name", "组"}, {"shared", true}}}},
        {"rows", json::array{json::object{
                     {"id", "r 1/x"},
                     {"groupId", "g"},
                     {"name", "行"},
                     {"status", "running"},
                     {"queueTaskId", "q"},
                     {"cells", json::array{json::object{{"path", one}},
                                           json::object{{"path", (dir / "grid-files/two.jpg").string()}},
                                           json::object{{"path", one}, {"dataUrl", "data:image/png;base64,AA"}},
                                           json::object{{"path", (root() / "mine.png").string()}}}}}}}};
    // pack_work is given only the data directory, so the row and its shared group must be on disk
    // before it is called.
    spit(dir / "tasks.json", common::to_document_text(tasks));
  }
  fs::path dir;
  json::value tasks;
};

TEST_F(PackRoundTrip, FixtureReadByPython) {
  const fs::path out = dir / "lan-work/out-test.zip";
  ASSERT_TRUE(lan::pack_work(dir, lan::WorkKind::grid_row, "r 1/x", out));
  const fs::path script = root() / "check.py";
  // The upper 16 bits of external_attr hold the Unix mode. The zip64 flag is set by a zip64 end
  // record or by an extra field with id 1. Methods, times, modes and systems are reduced to sorted
  // sets, so entries that are all alike give one element each.
  spit(script, R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], 'rb').read()
out = {"names": [i.filename for i in z.infolist()],
       "methods": sorted({i.compress_type for i in z.infolist()}),
       "times": sorted({str(i.date_time) for i in z.infolist()}),
       "modes": sorted({oct(i.external_attr >> 16) for i in z.infolist()}),
       "systems": sorted({i.create_system for i in z.infolist()}),
       "zip64": (b"PK\x06\x06" in raw) or any(b"\x01\x00" == i.extra[:2] for i in z.infolist()),
       "comment": z.comment.decode(),
       "manifest": z.read("manifest.json").decode(),
       "payload": z.read("payload.json").decode(),
       "file0": len(z.read("files/0")), "file1": z.read("files/1").decode()}
print(json.dumps(out))
)PY");
  const std::string cmd = "python3 " + script.string() + " " + out.string() + " > " + (root() / "py.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto got = parse(slurp(root() / "py.json")).as_object();
  // The order is fixed: both documents come first, then the files by index.
  EXPECT_EQ(got["names"], parse(R"(["manifest.json","payload.json","files/0","files/1"])"));
  // In the ZIP format method 8 is Deflate and system 3 is Unix. With one date and one mode for
  // every entry, nothing of the source files' own times or permissions shows.
  EXPECT_EQ(got["methods"], parse("[8]"));
  EXPECT_EQ(got["times"], parse(R"J(["(1980, 1, 1, 0, 0, 0)"])J"));
  EXPECT_EQ(got["modes"], parse(R"(["0o100644"])"));
  EXPECT_EQ(got["systems"], parse("[3]"));
  EXPECT_EQ(got["zip64"], json::value(false));
  EXPECT_EQ(got["comment"], json::value(""));
  const std::string manifest(got["manifest"].as_string());
  // The export time is the one part that varies. It is read out and put back into the expected
  // text, so the rest of the manifest, key order included, can be compared exactly.
  const auto exported = parse(manifest).at("exportedAt").to_number<std::uint64_t>();
  // The bound shows that the time is in milliseconds; a count of seconds, about 1.7 billion, would
  // fail.
  EXPECT_GT(exported, 1700000000000u);
  EXPECT_EQ(manifest, R"({"version":1,"kind":"grid-row","originId":"r 1/x","originName":"行","originGroupName":"组","exportedAt":)" +
                          std::to_string(exported) +
                          R"(,"files":[{"index":0,"destDir":"outputs","name":"one.png"},{"index":1,"destDir":"grid-files","name":"two.jpg"}]})");
  // Both uses of one.png share __lan/0, and the picture outside the data directory becomes an
  // empty path and has no entry. The inline dataUrl is blanked, queueTaskId is gone and the status
  // is idle.
  EXPECT_EQ(std::string(got["payload"].as_string()),
            R"({"cells":[{"path":"__lan/0"},{"path":"__lan/1"},{"dataUrl":"","path":"__lan/0"},{"path":""}],"groupId":"g","id":"r 1/x","name":"行","status":"idle"})");
  EXPECT_EQ(got["file0"], json::value(100003));
  EXPECT_EQ(got["file1"], json::value("two"));
}

// Files deflated piece by piece on several cores still make one whole Deflate stream each, in
// the order given: files larger than a piece (with back references across the pieces' seams),
// an empty one and a small one, read back by Python's zipfile, which checks every CRC.
TEST_F(PackRoundTrip, LargeFilesDeflatedInPiecesReadBackWhole) {
  std::string big;
  // A fixed seed and wrapping 32-bit arithmetic give the same data on every run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 400'000; ++i) {
    x = x * 1103515245u + 12345u;
    // Runs of repeated phrases with noise: matches reach back across 1 MiB seams.
    big += (x >> 24) % 3 ? "phrase-" + std::to_string((x >> 8) % 97) + ";" : std::string(1, static_cast<char>(x >> 16));
  }
  // About two thirds of the rounds add 9 or 10 bytes and the others one, some 2.7 MB in all. More
  // than 2 MiB means at least three pieces, so at least two seams.
  ASSERT_GT(big.size(), 2u << 20);
  // Bytes that hardly compress, long enough to cross one seam. The generator goes on from where
  // the loop above left it.
  std::string noise(1'500'000, '\0');
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  spit(dir / "outputs/big.bin", big);
  spit(dir / "outputs/noise.bin", noise);
  spit(dir / "outputs/empty.bin", "");
  std::vector<lan::WorkFile> files;
  // files.size() is read before the element goes in, so the indexes run from 0 to 3 and match the
  // entry names files/0 to files/3.
  for (std::string name : {"big.bin", "empty.bin", "noise.bin", "one.png"})
    files.push_back({(dir / "outputs" / name).string(), "outputs", name, files.size()});
  const fs::path out = dir / "lan-work/pieces.zip";
  ASSERT_TRUE(lan::write_work_pack(out, lan::WorkOrigin{}, json::object{}, files));
  const fs::path script = root() / "read.py";
  // testzip() returns None, printed as null, when every entry reads back with a good CRC. The
  // slice [2:] skips the two documents, so sha[i] belongs to files[i].
  spit(script, R"PY(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps({"bad": z.testzip(), "names": z.namelist(),
                  "methods": sorted({i.compress_type for i in z.infolist()}),
                  "sha": [hashlib.sha256(z.read(n)).hexdigest() for n in z.namelist()[2:]]}))
)PY");
  const std::string cmd = "python3 " + script.string() + " " + out.string() + " > " + (root() / "read.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto got = parse(slurp(root() / "read.json")).as_object();
  EXPECT_EQ(got["bad"], json::value(nullptr));
  EXPECT_EQ(got["names"], parse(R"(["manifest.json","payload.json","files/0","files/1","files/2","files/3"])"));
  EXPECT_EQ(got["methods"], parse("[8]"));
  // Hashes with a separate tool through a scratch file that each call overwrites. substr drops the
  // newline after the 64 digits. It uses EXPECT because ASSERT can't be used in a lambda that
  // returns a value.
  auto sha = [&](const fs::path& p) {
    const std::string c = "sha256sum '" + p.string() + "' | cut -c1-64 > '" + (root() / "sum").string() + "'";
    EXPECT_EQ(std::system(c.c_str()), 0);
    std::string t = slurp(root() / "sum");
    return t.substr(0, 64);
  };
  const auto& sums = got["sha"].as_array();
  ASSERT_EQ(sums.size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(sums[i].as_string(), sha(files[i].source)) << files[i].name;
  // No spool or other file is left beside the archive.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(out.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"pieces.zip"});
}

// The bytes of one archive entry read with libzip, which checks the entry's CRC at its end; the
// library's text when it cannot be read whole.
std::string read_entry(const fs::path& archive, const char* name) {
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!z) return "cannot open";
  std::string out;
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f) {
    out = zip_strerror(z);
  } else {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // A bad CRC shows up only as a negative count at the end of the entry, so the bytes gathered
    // so far are replaced by the error text and a comparison with the expected bytes fails.
    if (n < 0) out = std::string("read failed: ") + zip_file_strerror(f);
    zip_fclose(f);
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

// A file that changes while it is packed is packed as read: the archive stays whole and each
// entry holds exactly the bytes the packer read. The change happens between two pieces.
TEST_F(PackRoundTrip, AFileChangedWhilePackedIsPackedAsRead) {
  constexpr std::size_t kMiB = 1 << 20;
  // Repeated phrases: the pieces after the first refer back into the bytes before their seam.
  auto phrases = [](char tag, std::size_t size) {
    // The tag differs between the two texts, so the place where one gives way to the other shows.
    // The last phrase is cut to reach the exact size.
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += fmt::format("{}-{}-{};", tag, i % 50, tag);
    out.resize(size);
    return out;
  };
  // Three full pieces and a short fourth one.
  const std::string before = phrases('a', 3 * kMiB + 1000);
  const std::string after = phrases('b', before.size());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // done once the first piece was read
    std::string expected;
  };
  // The change comes after the first MiB was read, so each expected text starts with that MiB of
  // the earlier content, even when the file is emptied. Shrinking to 1.5 MiB yields 1.5 MiB.
  // Growing yields all 2 × (3 MiB + 1000) bytes, so reading runs to the end found at that time,
  // not to the size at the start.
  const Case cases[] = {
      {"rewritten in place", [&](const fs::path& p) { spit(p, after); }, before.substr(0, kMiB) + after.substr(kMiB)},
      {"shrunk inside the next piece", [&](const fs::path& p) { ::truncate(p.c_str(), kMiB + kMiB / 2); },
       before.substr(0, kMiB + kMiB / 2)},
      {"shrunk to the seam", [&](const fs::path& p) { ::truncate(p.c_str(), kMiB); }, before.substr(0, kMiB)},
      {"emptied", [&](const fs::path& p) { ::truncate(p.c_str(), 0); }, before.substr(0, kMiB)},
      {"grown", [&](const fs::path& p) { spit(p, before + after); }, before + after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / "outputs/changing.bin";
    spit(source, before);
    std::vector<lan::WorkFile> files{{source.string(), "outputs", "changing.bin", 0},
                                     {(dir / "grid-files/two.jpg").string(), "grid-files", "two.jpg", 1}};
    bool changed = false;
    lan::set_piece_read_hook([&](std::size_t file, std::uint64_t end) {
      // The hook gets the file's index and the offset where the piece ended. This picks the first
      // piece of the first file, and the flag keeps the change to one time.
      if (file == 0 && end == kMiB && !changed) {
        changed = true;
        c.change(source);
      }
    });
    const fs::path out = dir / "lan-work/changing.zip";
    const auto packed = lan::write_work_pack(out, lan::WorkOrigin{}, json::object{}, files);
    // Cleared before the ASSERT below: a failed one returns from the test, and the hook would be
    // left holding references to this round's locals.
    lan::set_piece_read_hook(nullptr);
    ASSERT_TRUE(packed) << packed.error();
    // Without this the test could miss its point: if pieces no longer ended at 1 MiB, the change
    // would not happen.
    EXPECT_TRUE(changed);
    const std::string got = read_entry(out, "files/0");
    EXPECT_EQ(got.size(), c.expected.size());
    // Compared as a bool so that a mismatch prints 200 bytes, not several megabytes.
    EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
    // The file after the changed one must come through untouched, whatever length the first turned
    // out to have.
    EXPECT_EQ(read_entry(out, "files/1"), "two");
  }
}

// The limits hold for the bytes read: a file that grows past 2 GiB while it is packed, or files
// that together grow past it, fail the pack as too large and leave no archive; exactly 2 GiB is
// packed. The growth is sparse, so the disk holds none of it, but every byte is read.
TEST_F(PackRoundTrip, GrowingPastTheLimitsFailsAndLeavesNoArchive) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::uint64_t grow_to;  // the first file's size once its first piece was read
    bool with_second;       // "two.jpg" (3 bytes) is packed after it
    bool fits;
  };
  // In the second case each file fits alone, but (limit - 1) + 3 bytes is two past the bound.
  const Case cases[] = {
      {"one file past the limit", lan::kWorkMaxBytes + 1, false, false},
      {"the files together past the limit", lan::kWorkMaxBytes - 1, true, false},
      {"one file of exactly the limit", lan::kWorkMaxBytes, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / "outputs/growing.bin";
    // At 3 MiB the file is far below the limit when packing starts, so a refusal can come only
    // from what is read after it grows.
    spit(source, std::string(3 * kMiB, 'g'));
    std::vector<lan::WorkFile> files{{source.string(), "outputs", "growing.bin", 0}};
    if (c.with_second) files.push_back({(dir / "grid-files/two.jpg").string(), "grid-files", "two.jpg", 1});
    bool grown = false;
    lan::set_piece_read_hook([&](std::size_t file, std::uint64_t end) {
      if (file == 0 && end == kMiB && !grown) {
        grown = true;
        // This ASSERT returns from the hook only; packing goes on and the checks after it decide.
        ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(c.grow_to)), 0);
      }
    });
    const fs::path out = dir / "lan-work/growing.zip";
    const auto packed = lan::write_work_pack(out, lan::WorkOrigin{}, json::object{}, files);
    lan::set_piece_read_hook(nullptr);
    EXPECT_TRUE(grown);
    if (c.fits) {
      ASSERT_TRUE(packed) << packed.error();
      int code = 0;
      zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &code);
      ASSERT_NE(z, nullptr);
      zip_stat_t st;
      ASSERT_EQ(zip_stat(z, "files/0", 0, &st), 0);
      // The uncompressed size comes from the archive's directory, which spares reading 2 GiB back.
      EXPECT_EQ(st.size, lan::kWorkMaxBytes);
      zip_discard(z);
    } else {
      ASSERT_FALSE(packed);
      EXPECT_EQ(packed.error(), lan::kWorkTooBig);
      EXPECT_FALSE(fs::exists(out));
    }
    std::error_code ec;
    // Removing an absent file is no error, so one check serves both outcomes: apart from the
    // archive itself, packing leaves nothing in the folder.
    fs::remove(out, ec);
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
    fs::remove(source);
  }
}

TEST_F(PackRoundTrip, UnsharedOrUnknownWorkIsNotFound) {
  // The second id differs from the real one only in letter case, so ids must match exactly.
  for (const char* id : {"nope", "r 1/X"}) {
    auto r = lan::pack_work(dir, lan::WorkKind::grid_row, id, dir / "lan-work/out.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "没有这份工作");
  }
  // The right id under the other kind isn't found either.
  EXPECT_FALSE(lan::pack_work(dir, lan::WorkKind::canvas_graph, "r 1/x", dir / "lan-work/out.zip"));
}

// Sender and receiver share one data directory here, so the received files land beside the ones
// they were packed from.
TEST_F(PackRoundTrip, PackThenUnpackCopiesFilesAndPlacesTheirPaths) {
  const fs::path work = dir / "lan-work/0b0c6a2e-0000-4000-8000-000000000001";
  ASSERT_TRUE(lan::pack_work(dir, lan::WorkKind::grid_row, "r 1/x", work / "pack.zip"));
  auto got = lan::extract_work_pack(work, work / "pack.zip", "peer", "小王");
  ASSERT_TRUE(got) << got.error();
  // Extraction takes away the whole work folder, with the pack in it.
  EXPECT_FALSE(fs::exists(work));
  const auto& answer = got->as_object();
  EXPECT_EQ(answer.at("kind"), "grid-row");
  EXPECT_EQ(answer.at("origin"), parse(R"({"peerId":"peer","remoteId":"r 1/x","alias":"小王"})"));
  const auto& cells = answer.at("row").at("cells").as_array();
  const std::string first(cells[0].at("path").as_string());
  EXPECT_TRUE(first.starts_with((dir / "outputs").string() + "/")) << first;
  // one.png is already taken in outputs, so the copy must get a name of its own and the row must
  // point to that copy.
  EXPECT_NE(first, (dir / "outputs/one.png").string());
  EXPECT_EQ(slurp(first), slurp(dir / "outputs/one.png"));
  EXPECT_EQ(slurp(std::string(cells[1].at("path").as_string())), "two");
  // Cells that shared a placeholder share the copied file.
  EXPECT_EQ(cells[2].at("path"), cells[0].at("path"));
  EXPECT_EQ(cells[3].at("path"), "");
}

// Archives a hostile or careless peer might send.
struct Entry {
  // The name goes into the archive exactly as given. A directory has no use for the bytes; for a
  // symlink they are the target's path.
  std::string name;
  std::string bytes;
  enum { file, directory, symlink } type = file;
};

void make_zip(const fs::path& path, const std::vector<Entry>& entries, zip_int32_t method = ZIP_CM_DEFLATE) {
  fs::create_directories(path.parent_path());
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  // libzip reads the buffers only at zip_close and doesn't copy them, so they must live until
  // then. A list never moves its strings as it grows; a vector could, and short strings keep their
  // bytes inside the object.
  std::list<std::string> held;
  for (const auto& e : entries) {
    zip_int64_t i;
    if (e.type == Entry::directory) {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      held.push_back(e.bytes);
      zip_source_t* s = zip_source_buffer(z, held.back().data(), held.back().size(), 0);
      i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(i, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0);
    // 0120777 is the Unix mode of a symbolic link. It goes in the upper 16 bits, and the entry
    // must be marked as made on Unix for them to be read as a mode.
    if (e.type == Entry::symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

const std::string kManifest =
    R"({"version":1,"kind":"grid-row","originId":"r","files":[{"index":0,"destDir":"outputs","name":"a.png"}]})";
// The second path is no placeholder, so it must come out empty after unpacking.
const std::string kPayload = R"({"id":"r","cells":[{"path":"__lan/0"},{"path":"/etc/passwd"}]})";

// Tests swap the manifest or add an entry, so that one thing at a time is wrong.
std::vector<Entry> good_entries(std::string manifest = kManifest) {
  return {{"manifest.json", manifest}, {"payload.json", kPayload}, {"files/0", "picture"}};
}

class HostilePacks : public testsupport::TempHome {};

TEST_F(HostilePacks, EachIsRefusedAndLeavesNothing) {
  // files/0 and files/1 to files/79 make 80 files, or 82 entries with the two documents. The
  // manifest lists only index 0, and the pack is still accepted at the end of this test.
  std::vector<Entry> many = good_entries();
  for (int i = 1; i < 80; ++i) many.push_back({"files/" + std::to_string(i), "x"});
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  auto plus = [](Entry e) {
    auto v = good_entries();
    v.push_back(std::move(e));
    return v;
  };
  // 3 MiB of zeros deflates to a few kilobytes, so the bound has to apply to the unpacked size.
  const std::string bomb(3u << 20, '\0');
  const std::vector<Case> cases{
      {"climbs out", plus({"../x", "x"}), "压缩包无效"},
      {"absolute", plus({"/abs", "x"}), "压缩包无效"},
      {"backslashes", plus({"files\\..\\0", "x"}), "压缩包无效"},
      {"link entry", plus({"files/1", "/etc/passwd", Entry::symlink}), "压缩包无效"},
      {"extension", plus({"files/1.png", "x"}), "压缩包无效"},
      {"directory entry", plus({"files/", "", Entry::directory}), "压缩包无效"},
      {"text beside", plus({"readme.txt", "x"}), "压缩包无效"},
      {"83 entries", [&] { auto v = many; v.push_back({"files/80", "x"}); return v; }(), "压缩包无效"},
      {"zero bomb", plus({"files/1", bomb}), "这份太大，超过 2 GB"},
      {"total past the bound", [&] {
         // Each entry is below the 1 MiB bound, but five of 900 KiB make 4500 KiB, past the total
         // of 4096 KiB.
         auto v = good_entries();
         for (int i = 1; i <= 5; ++i) v.push_back({"files/" + std::to_string(i), std::string(900u << 10, '\0')});
         return v;
       }(), "这份太大，超过 2 GB"},
      {"huge payload", {{"manifest.json", kManifest}, {"payload.json", "[" + std::string(3u << 20, ' ') + "]"}}, "压缩包无效"},
      {"no manifest", {{"payload.json", kPayload}}, "压缩包无效"},
      {"bad kind", good_entries(R"({"kind":"Grid-Row"})"), "压缩包无效"},
      {"payload not JSON", {{"manifest.json", kManifest}, {"payload.json", "{"}}, "压缩包无效"},
      {"destDir logs", good_entries(R"({"kind":"grid-row","files":[{"index":0,"destDir":"logs"}]})"), "非法的保存目录"},
      {"destDir climbs", good_entries(R"({"kind":"grid-row","files":[{"index":0,"destDir":"../outputs"}]})"), "非法的保存目录"},
      {"destDir capitals", good_entries(R"({"kind":"grid-row","files":[{"index":0,"destDir":"Outputs"}]})"), "非法的保存目录"},
  };
  // Lowered so that small archives can cross them. A document past its bound is reported as an
  // invalid pack, not as too large.
  lan::ExtractLimits limits;
  limits.max_entry_bytes = 1u << 20;
  limits.max_document_bytes = 1u << 20;
  limits.max_total_bytes = 4u << 20;
  for (const auto& c : cases) {
    // Every case can use the same folder because each refusal removes it and make_zip creates it
    // again.
    const fs::path work = data_dir() / "lan-work/11111111-2222-4333-8444-555555555555";
    make_zip(work / "pack.zip", c.entries);
    auto got = lan::extract_work_pack(work, work / "pack.zip", "p", "a", limits);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(work)) << c.name;
    // A refused pack must not leave a copied file in a work folder, even when the fault lies in a
    // later entry.
    for (auto folder : {"outputs", "grid-files", "canvas-files", "refs"})
      EXPECT_TRUE(!fs::exists(data_dir() / folder) || fs::is_empty(data_dir() / folder)) << c.name << " " << folder;
  }
  // 82 entries (80 files) is the most a pack can hold.
  const fs::path work = data_dir() / "lan-work/22222222-2222-4333-8444-555555555555";
  make_zip(work / "pack.zip", many);
  auto got = lan::extract_work_pack(work, work / "pack.zip", "p", "a", limits);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("row").at("cells").at(1).at("path"), "");  // never a file the sender named
}

// A manifest may name one index any number of times: the file is copied once and every naming
// maps to that copy, so a small pack cannot fill the disk with copies.
TEST_F(HostilePacks, ARepeatedIndexIsCopiedOnce) {
  struct Case {
    const char* name;
    int repeats;
    std::string tail;  // elements after the repeats
  };
  // In the last case index 7 has no entry in the archive, which is no error: its placeholder
  // becomes an empty path. The element without an index counts as index 0 and adds no second copy.
  const Case cases[] = {
      {"twice", 2, ""},
      {"a hundred thousand times", 100000, ""},
      {"repeated, then a missing index and a default", 1000, R"(,{"index":7,"destDir":"refs"},{"destDir":"outputs"})"},
  };
  for (const auto& c : cases) {
    std::string files;
    for (int i = 0; i < c.repeats; ++i) files += std::string(i ? "," : "") + R"({"index":0,"destDir":"outputs"})";
    const std::string manifest = R"({"kind":"grid-row","files":[)" + files + c.tail + "]}";
    const fs::path work = data_dir() / "lan-work/44444444-2222-4333-8444-555555555555";
    make_zip(work / "pack.zip", {{"manifest.json", manifest},
                                 {"payload.json", R"({"id":"r","cells":[{"path":"__lan/0"},{"path":"__lan/0"},{"path":"__lan/7"}]})"},
                                 {"files/0", std::string(900u << 10, 'x')}});
    // Runs with the default limits: 100,000 elements of 32 bytes make a manifest of about 3.2 MB,
    // which the 1 MiB document bound of the test above would refuse. One copy per element would
    // take about 86 GiB.
    auto got = lan::extract_work_pack(work, work / "pack.zip", "p", "a");
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    const auto& cells = got->at("row").at("cells").as_array();
    EXPECT_EQ(cells[0].at("path"), cells[1].at("path")) << c.name;
    EXPECT_EQ(cells[2].at("path"), "") << c.name;
    std::size_t made = 0;
    for (auto& e : fs::directory_iterator(data_dir() / "outputs")) made += e.is_regular_file();
    EXPECT_EQ(made, 1u) << c.name;
    EXPECT_EQ(slurp(std::string(cells[0].at("path").as_string())).size(), 900u << 10) << c.name;
    // Emptied so that the next case counts only its own copies.
    fs::remove_all(data_dir() / "outputs");
  }
}

TEST_F(HostilePacks, BadChecksumAndNotAnArchive) {
  const fs::path work = data_dir() / "lan-work/33333333-2222-4333-8444-555555555555";
  // Stored without compression, so the file's text stands in the archive as it is and can be found
  // and changed.
  make_zip(work / "pack.zip", good_entries(), ZIP_CM_STORE);
  std::string bytes = slurp(work / "pack.zip");
  const auto at = bytes.find("picture");
  ASSERT_NE(at, std::string::npos);
  // One changed byte keeps every length and offset valid, so only the checksum can give it away.
  bytes[at] = 'P';
  spit(work / "pack.zip", bytes);
  auto got = lan::extract_work_pack(work, work / "pack.zip", "p", "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Invalid checksum");
  EXPECT_FALSE(fs::exists(work));

  spit(work / "pack.zip", "not a zip at all");
  got = lan::extract_work_pack(work, work / "pack.zip", "p", "a");
  ASSERT_FALSE(got);
  // Only the presence of an error text is required here, not its wording.
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(fs::exists(work));
}

}  // namespace
