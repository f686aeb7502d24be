/*
 * Checks how a local file request is judged: which paths the scope lets through, how an asset URL
 * turns into a path, how a Range header is read against a file size, and how a time is printed for
 * HTTP. The scope tests share a fixture that builds a temporary tree with files and links on both
 * sides of the data directory's border. URL decoding and scope checking are separate steps: the
 * first hands on ".." untouched and the second must refuse it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/asset_scope.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing text. The temporary stream closes at the
// end of its statement, so the file is complete on return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class AssetScopeTest : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(app::add_data_dirs_to_scope(scope_));
    write(data_dir() / "outputs" / "a.png", "png");
    write(root() / "outside" / "secret.txt", "secret");
    // A sibling whose name starts like the data directory's.
    write(root() / "data" / "com.quillomer.desktop-evil" / "x.txt", "evil");
    // create_symlink takes the target first and the link second. The links come after the writes
    // because those create the folders the links are placed in.
    fs::create_symlink(root() / "outside" / "secret.txt", data_dir() / "link-out.txt");
    fs::create_symlink(data_dir() / "outputs" / "a.png", root() / "outside" / "link-in.png");
    fs::create_symlink(data_dir() / "outputs", data_dir() / "outputs-alias");
  }
  app::AssetScope scope_;
};

TEST_F(AssetScopeTest, ServesOnlyRegularFilesInsideTheScope) {
  // canonical needs an existing file and also resolves links in the temporary root's own path.
  // Every accepted spelling below must resolve to this one file.
  const fs::path inside = fs::canonical(data_dir() / "outputs" / "a.png");
  // A path outside the scope is "forbidden"; one inside that is missing or a folder is "not
  // found". In the ".." case the three steps climb from outputs to the data directory, to
  // root()/data and to root(), so the path ends outside. The "-evil" sibling would pass a plain
  // string prefix test, so roots must be compared by whole path components.
  struct Case {
    std::string path;
    std::string expected;  // "ok" or the error
  } cases[] = {
      {(data_dir() / "outputs" / "a.png").string(), "ok"},
      {(data_dir() / "outputs" / "." / "a.png").string(), "ok"},
      {(data_dir() / "outputs-alias" / "a.png").string(), "ok"},  // a link that stays inside
      {(root() / "outside" / "link-in.png").string(), "ok"},      // a link from outside to a file inside
      {(data_dir() / "outputs" / ".." / ".." / ".." / "outside" / "secret.txt").string(), "forbidden"},
      {(data_dir() / "link-out.txt").string(), "forbidden"},  // a link inside that points out
      {(root() / "outside" / "secret.txt").string(), "forbidden"},
      {(root() / "data" / "com.quillomer.desktop-evil" / "x.txt").string(), "forbidden"},
      {"outputs/a.png", "forbidden"},  // relative
      {"", "forbidden"},
      {(data_dir() / "outputs" / "missing.png").string(), "not found"},
      {(data_dir() / "outputs").string(), "not found"},  // a folder
      {std::string("/etc/passwd"), "forbidden"},
  };
  for (const auto& c : cases) {
    auto r = scope_.resolve(c.path);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.path;
    if (r) EXPECT_EQ(*r, inside);
  }
}

// set_root holds one folder per name, so setting "library" again withdraws the previous one. The
// root is put back before remove_root, so the last refusal can come only from the removal.
TEST_F(AssetScopeTest, RootsChangeAtRunTime) {
  const auto secret = (root() / "outside" / "secret.txt").string();
  EXPECT_FALSE(scope_.resolve(secret));
  scope_.set_root("library", root() / "outside");
  EXPECT_TRUE(scope_.resolve(secret));
  scope_.set_root("library", root() / "elsewhere");  // moved: the old root is out again
  EXPECT_EQ(scope_.resolve(secret).error(), "forbidden");
  scope_.set_root("library", root() / "outside");
  scope_.remove_root("library");
  EXPECT_EQ(scope_.resolve(secret).error(), "forbidden");
}

// Unlike set_root, keep_root adds to the folders already allowed under a name, and repeating the
// same folder does no harm.
TEST_F(AssetScopeTest, AKeptRootStaysAllowedAfterItIsReplaced) {
  const auto secret = (root() / "outside" / "secret.txt").string();
  scope_.keep_root("library", root() / "outside");
  scope_.keep_root("library", root() / "elsewhere");
  scope_.keep_root("library", root() / "elsewhere");
  EXPECT_TRUE(scope_.resolve(secret));
  // The file really exists, so the refusal comes from its folder never having been kept.
  write(root() / "third" / "x.txt", "x");
  EXPECT_EQ(scope_.resolve((root() / "third" / "x.txt").string()).error(), "forbidden");
}

TEST(AssetUrl, DecodesThePathTheFrontEndEncoded) {
  // The query and fragment are cut off before the path is used. A path comes out with one leading
  // slash whether the URL wrote it as %2F or left it plain, and %E5%9B%BE decodes as UTF-8 bytes
  // to one character.
  const std::pair<std::string, std::string> ok[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"asset://localhost/%2Fhome%2Fu%2Fa.png?v=3", "/home/u/a.png"},
      {"asset://localhost/%2Fhome%2Fu%2Fa.png#frag", "/home/u/a.png"},
      {"asset://localhost/%2F%E5%9B%BE%E7%89%87%2F1.png", "/图片/1.png"},
      {"asset://localhost/home/u/a.png", "/home/u/a.png"},
      {"asset://localhost/%2Fa%2F..%2F..%2Fetc%2Fpasswd", "/a/../../etc/passwd"},  // decoded; the scope refuses it
  };
  for (const auto& [url, path] : ok) {
    auto r = app::asset_path_from_url(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(*r, path);
  }
  // In order: an escape cut short, an escape that is not hex, a wrong host and a wrong scheme.
  for (const char* bad : {"asset://localhost/%2", "asset://localhost/%zz", "asset://other/%2Fa", "file:///etc/passwd"})
    EXPECT_FALSE(app::asset_path_from_url(bad)) << bad;
}

// Both ends of a range are inclusive. "bytes=-3" of 10 means the last three bytes, 7 to 9, and a
// longer suffix or a too large end is clamped to the file. A start at or past the size, or an
// empty suffix, is unsatisfiable. Malformed, reversed or multiple ranges fall back to the whole
// file.
TEST(ByteRanges, ReadAgainstTheFileSize) {
  using K = app::RangeRequest;
  struct Case {
    const char* header;
    std::uint64_t size;
    K::Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 10, K::Whole, 0, 0},
      {"bytes=2-5", 10, K::Partial, 2, 5},
      {"bytes=2-", 10, K::Partial, 2, 9},
      {"bytes=-3", 10, K::Partial, 7, 9},
      {"bytes=-30", 10, K::Partial, 0, 9},
      {"bytes=5-100", 10, K::Partial, 5, 9},
      {"bytes=9-9", 10, K::Partial, 9, 9},
      {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 10, K::Whole, 0, 0},
      {"bytes=0-1,4-5", 10, K::Whole, 0, 0},
      {"items=0-1", 10, K::Whole, 0, 0},
      {"bytes=a-b", 10, K::Whole, 0, 0},
      {"bytes=-", 10, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = app::parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " of " << c.size;
    // first and last are compared only for partial answers; the zeros in the other rows are
    // fillers.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(HttpDate, FormatsUnixSecondsAsAnHttpDateInGmt) {
  EXPECT_EQ(app::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(app::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(app::http_date(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
