// Entries, listing order, kinds, library_open and the search.
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "library_fixture.hpp"

namespace library_test {
namespace {

using Listing = LibraryTest;
using Search = LibraryTest;

// Each order row is checked by neighbouring pairs, so {"a", "B", "C"} asks for a < B and B < C but
// not for a < C.
TEST(LibraryNames, OrderAndKinds) {
  struct Order {
    std::vector<std::string> names;  // in the expected order
  };
  const Order orders[] = {
      {{"a", "B", "C"}},
      {{"A", "a"}},           // equal lower-cased: the names themselves decide
      {{"file10", "file9"}},  // no natural-number order
      {{"ΣΑΣ", "σας"}},      // final sigma: both lower to σας, then bytes
      {{"Éa", "éb"}},
  };
  for (const auto& o : orders)
    for (size_t i = 0; i + 1 < o.names.size(); ++i) {
      EXPECT_TRUE(library::name_less(o.names[i], o.names[i + 1])) << o.names[i] << " < " << o.names[i + 1];
      // The reverse must be false as well: a comparison that said true both ways would pass the
      // line above and still be unusable for sorting.
      EXPECT_FALSE(library::name_less(o.names[i + 1], o.names[i]));
    }
  // Sigma lowers by its place in the word: the first one in ΣΑΣ becomes σ, and the last letter of
  // each word becomes ς.
  EXPECT_EQ(library::lower_text("ΣΑΣ ΟΔΟΣ"), "σας οδος");
  EXPECT_EQ(library::lower_text("İ"), "i\xcc\x87");  // root locale, not Turkish
  // A lone 0xff byte is not UTF-8, so it comes out as the replacement character U+FFFD, the bytes
  // EF BF BD.
  EXPECT_EQ(library::lower_text("a\xff"), "a\xef\xbf\xbd");

  // Only the part after the last dot counts, in any letter case. So archive.tar.gz is judged by
  // "gz", ".md" is all extension and still text, and "notes." has an empty extension and falls to
  // other.
  const std::pair<const char*, const char*> kinds[] = {
      {"photo.JPG", "image"}, {"x.avif", "image"}, {"clip.M4V", "video"}, {"data.JSON", "text"}, {".md", "text"},
      {"archive.tar.gz", "other"}, {"README", "other"}, {"notes.", "other"}, {"a.webm", "video"}, {"a.tsv", "text"},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(library::kind_by_extension(name), kind) << name;
}

TEST_F(Listing, EntriesOfTheFixture) {
  use_root();
  spit(lib_ / "b" / "B.png", "12345");
  spit(lib_ / ".hidden", "h");
  spit(lib_ / "old.txt", "o");
  fs::create_directories(lib_ / "a");
  fs::create_directories(outside_ / "out");
  // Links that lead inside the library are listed as the folder they reach, so b with link-b and
  // link-b2 gives "b" three times. The link to the outside folder and the dangling one do not
  // appear in the listing at all.
  fs::create_directory_symlink(lib_ / "b", lib_ / "link-b");
  fs::create_directory_symlink(lib_ / "b", lib_ / "link-b2");
  fs::create_directory_symlink(outside_ / "out", lib_ / "link-out");
  fs::create_symlink(lib_ / "gone.txt", lib_ / "dangling.txt");
  // The name on disk holds a raw 0xff byte; the listing answers it with the replacement character
  // in that place.
  spit(lib_ / std::string("bad-\xff.txt"), "x");
  // A time 100 seconds before the epoch, to show that a negative modification time is answered as
  // 0.
  struct timeval old_times[2] = {{-100, 0}, {-100, 0}};
  ::utimes((lib_ / "old.txt").c_str(), old_times);
  // The second element is the modification time: 1700000000 s and 123456 µs become 1700000000123
  // ms, the rest being cut off.
  struct timeval times[2] = {{1700000000, 123456}, {1700000000, 123456}};
  ::utimes((lib_ / "b" / "B.png").c_str(), times);

  auto a = call("library_list", json::object{{"relative", ""}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(names(a), "folders:a,b,b,b files:.hidden,bad-\xef\xbf\xbd.txt,old.txt");
  const std::string lib = fs::canonical(lib_).string();
  // Comparing the serialized text also fixes the order of the keys. The folder's time is taken
  // from the answer itself because the test cannot know it beforehand.
  EXPECT_EQ(json::serialize(a->at("folders").at(0)),
            R"({"name":"a","relative":"a","path":")" + lib + R"(/a","kind":"folder","bytes":0,"modifiedAt":)" +
                std::to_string(a->at("folders").at(0).at("modifiedAt").as_int64()) + "}");
  EXPECT_EQ(a->at("files").at(2).at("modifiedAt"), 0);

  auto b = call("library_list", json::object{{"relative", "link-b"}});
  // Listing through the link gives paths below b, not below link-b, so one file has the same
  // relative path whichever way it was reached.
  EXPECT_EQ(json::serialize(*b), R"({"folders":[],"files":[{"name":"B.png","relative":"b/B.png","path":")" + lib +
                                     R"(/b/B.png","kind":"image","bytes":5,"modifiedAt":1700000000123}]})");
  EXPECT_EQ(text(call("library_list", json::object{{"relative", "old.txt"}})), "文件夹不存在");
  EXPECT_EQ(names(call("library_list", json::object{{"relative", "a"}})), "folders: files:");
}

TEST_F(Listing, OpenRemembersTheFolderInItsOnDiskForm) {
  use_root();
  spit(lib_ / "Photos" / "x.png", "x");
  fs::create_directory_symlink(lib_ / "Photos", lib_ / "pics");
  spit(lib_ / "f.txt", "f");
  // The link and the trailing slash are both resolved before anything is stored: "pics/" is
  // remembered as "Photos".
  EXPECT_EQ(names(call("library_open", json::object{{"relative", "pics/"}})), "folders: files:Photos/x.png");
  EXPECT_NE(config_text().find("\"lastRelative\": \"Photos\""), std::string::npos);
  EXPECT_EQ(call("library_root", json::object{})->at("lastRelative"), "Photos");
  EXPECT_EQ(text(call("library_open", json::object{{"relative", "f.txt"}})), "文件夹不存在");
  // A refused open leaves the folder remembered before it in place.
  EXPECT_NE(config_text().find("Photos"), std::string::npos);
  ASSERT_TRUE(call("library_open", json::object{{"relative", ""}}));
  // Opening the library's top folder removes the key instead of storing an empty string.
  EXPECT_EQ(config_text().find("lastRelative"), std::string::npos);
}

TEST_F(Search, FindsNamesAtAnyDepth) {
  use_root();
  spit(lib_ / "png archive" / "deep" / "photo.png", "x");
  spit(lib_ / "PNG notes.txt", "x");
  spit(lib_ / "other.txt", "x");
  // The query is trimmed and compared without letter case, so "  PNG " finds both "png archive"
  // and "PNG notes.txt".
  auto a = call("library_search", json::object{{"relative", ""}, {"query", "  PNG "}});
  EXPECT_EQ(names(a), "folders:png archive files:png archive/deep/photo.png,PNG notes.txt");
  EXPECT_EQ(a->at("truncated"), false);
  // The start folder is never a hit, whatever its name.
  EXPECT_EQ(names(call("library_search", json::object{{"relative", "png archive"}, {"query", "png"}})),
            "folders: files:png archive/deep/photo.png");
  // A blank query is answered before the folder is examined: the same escaping path with the query
  // "x" is refused below.
  EXPECT_EQ(text(call("library_search", json::object{{"relative", "a/../b"}, {"query", " "}})),
            R"(ok:{"folders":[],"files":[],"truncated":false})");
  EXPECT_EQ(text(call("library_search", json::object{{"relative", "other.txt"}, {"query", "x"}})), "文件夹不存在");
  EXPECT_EQ(text(call("library_search", json::object{{"relative", "a/../b"}, {"query", "x"}})), kEscape);
}

TEST_F(Search, StopsAtFiveHundredHits) {
  use_root();
  for (int i = 0; i < 501; ++i) spit(lib_ / "many" / ("hit" + std::to_string(i)), "");
  auto a = call("library_search", json::object{{"relative", ""}, {"query", "hit"}});
  EXPECT_EQ(a->at("files").as_array().size(), 500u);
  EXPECT_EQ(a->at("truncated"), true);
  fs::remove(lib_ / "many" / "hit0");
  fs::create_directories(lib_ / "empty-folder");
  // Exactly 500 hits are left, and truncated is false: it tells that a further hit existed, not
  // that the limit was reached. The added folder does not match and so does not count.
  a = call("library_search", json::object{{"relative", ""}, {"query", "hit"}});
  EXPECT_EQ(a->at("files").as_array().size(), 500u);
  EXPECT_EQ(a->at("truncated"), false);
}

TEST_F(Search, EndsInTreesWithLinkLoops) {
  use_root();
  spit(lib_ / "top" / "mid" / "leaf.txt", "x");
  fs::create_directory_symlink(lib_ / "top", lib_ / "top" / "mid" / "back-up");  // an ancestor
  spit(lib_ / "p" / "in-p.txt", "x");
  spit(lib_ / "q" / "in-q.txt", "x");
  fs::create_directory_symlink(lib_ / "q", lib_ / "p" / "to-q");  // p -> q -> p
  fs::create_directory_symlink(lib_ / "p", lib_ / "q" / "to-p");
  auto a = call("library_search", json::object{{"relative", "top"}, {"query", "leaf"}});
  EXPECT_EQ(names(a), "folders: files:top/mid/leaf.txt");
  // From p the walk goes through to-q into q, where to-p leads back to p and must not be entered
  // again. Each file is therefore found once, under its real folder.
  a = call("library_search", json::object{{"relative", "p"}, {"query", "in-"}});
  EXPECT_EQ(names(a), "folders: files:p/in-p.txt,q/in-q.txt");
}

TEST_F(Search, TwoLinksToOneFolderGiveItsHitsTwice) {
  use_root();
  spit(lib_ / "shared" / "x.txt", "x");
  fs::create_directories(lib_ / "start");
  fs::create_directory_symlink(lib_ / "shared", lib_ / "start" / "one");
  fs::create_directory_symlink(lib_ / "shared", lib_ / "start" / "two");
  // Together with the loop test this fixes the rule for links: a folder already on the way down is
  // not entered again, but one reached by two separate ways is searched both times. Skipping every
  // folder seen before would lose the second hit.
  EXPECT_EQ(names(call("library_search", json::object{{"relative", "start"}, {"query", "x"}})),
            "folders: files:shared/x.txt,shared/x.txt");
}

TEST_F(Search, AnUnreadableFolderFailsTheSearch) {
  use_root();
  spit(lib_ / "open" / "x.txt", "x");
  fs::create_directories(lib_ / "closed");
  ::chmod((lib_ / "closed").c_str(), 0);
  // Mode 0 does not stop root, so the search runs in a child that has given up that identity. The
  // parent keeps its own and can open the folder again afterwards.
  auto got = call_as_nobody("library_search", json::object{{"relative", ""}, {"query", "x"}});
  ::chmod((lib_ / "closed").c_str(), 0755);
  // The hit in the readable folder is not answered as a partial result; the error replaces the
  // whole answer.
  EXPECT_EQ(got, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace library_test
