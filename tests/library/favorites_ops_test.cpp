// Favourites, and the folder and file operations that keep them in step.
#include "library_fixture.hpp"

namespace library_test {
namespace {

using Favorites = LibraryTest;
using Operations = LibraryTest;

// Arguments for the commands that need nothing but a path.
json::object at(std::string_view r) { return json::object{{"relative", r}}; }

// Calls the rewriting function directly, so no library or config file is needed.
TEST(LibraryFavorites, Rewrite) {
  const std::vector<std::string> list = {"a", "a/b", "ab", "c/a"};
  struct Case {
    const char* old;
    std::optional<std::string> replacement;
    std::vector<std::string> expected;
  };
  // Paths match by whole parts: replacing "a" changes a and a/b, but neither ab nor c/a. Both
  // arguments are trimmed of slashes, and no replacement means removal. A blank old path matches
  // nothing instead of everything. With "c" to "a", c/a becomes a/a and is sorted in between a and
  // a/b.
  const Case cases[] = {
      {"a", "x", {"ab", "c/a", "x", "x/b"}},
      {" /a/ ", "x/", {"ab", "c/a", "x", "x/b"}},
      {"a", std::nullopt, {"ab", "c/a"}},
      {"  ", "x", list},
      {"A", std::nullopt, list},  // exact comparison
      {"c", "a", {"a", "a/a", "a/b", "ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(library::rewrite_favorites(list, c.old, c.replacement), c.expected) << c.old;
  // An untouched list is still normalised and sorted, and repeats merge.
  EXPECT_EQ(library::rewrite_favorites({"b", "a\\c", "/a/", "a"}, "z", std::nullopt),
            (std::vector<std::string>{"a", "a/c", "b"}));
}

TEST_F(Favorites, AddRemoveAndLimit) {
  use_root();
  spit(lib_ / "Photos" / "a.png", "x");
  // The three spellings all come down to an empty path, the root itself.
  for (const char* r : {"", "  ", "/"})
    EXPECT_EQ(text(call("library_favorite", json::object{{"relative", r}, {"on", true}})), "不能收藏素材库根目录");
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "nothing"}, {"on", true}})), "文件不存在");
  // A link's favourite is its target's on-disk path.
  fs::create_directory_symlink(lib_ / "Photos", lib_ / "pics");
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "pics/a.png"}, {"on", true}})), R"(ok:["Photos/a.png"])");
  // Adding a favourite twice succeeds and leaves one entry.
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "Photos/a.png"}, {"on", true}})), R"(ok:["Photos/a.png"])");
  // Photos is not in the list itself, so there is nothing to remove, and the entry below it stays.
  // Taking off a favourite does not reach into the folder.
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "Photos"}, {"on", false}})), R"(ok:["Photos/a.png"])");

  // The config is written by hand to get a full list without 200 calls. The files are created as
  // well, since entries that do not exist are pruned when favourites are read.
  std::string doc = "{\"version\": 2, \"root\": \"" + lib_.string() + "\", \"favorites\": [";
  for (int i = 0; i < 200; ++i) {
    spit(lib_ / "many" / std::to_string(i), "");
    doc += (i ? "," : "") + std::string("\"many/") + std::to_string(i) + "\"";
  }
  write_config(doc + "]}");
  EXPECT_EQ(text(call("library_favorite", json::object{{"relative", "Photos"}, {"on", true}})), "收藏最多 200 个");
  // A refused addition must leave the config text exactly as it was, not rewrite it in another
  // layout.
  EXPECT_EQ(config_text(), doc + "]}");
  // An entry already listed is accepted at the limit because the list does not grow. Removing it
  // leaves 199, so Photos then fits as number 200.
  EXPECT_TRUE(call("library_favorite", json::object{{"relative", "many/5"}, {"on", true}}));
  EXPECT_TRUE(call("library_favorite", json::object{{"relative", "many/5"}, {"on", false}}));
  EXPECT_TRUE(call("library_favorite", json::object{{"relative", "Photos"}, {"on", true}}));
  auto all = call("library_favorites", json::object{});
  EXPECT_EQ(all->at("folders").as_array().size() + all->at("files").as_array().size(), 200u);
  EXPECT_EQ(all->at("truncated"), false);
}

TEST_F(Favorites, ListingPrunesSortsAndStores) {
  use_root();
  spit(lib_ / "a" / "c", "");
  spit(lib_ / "b", "");
  // After both levels of escaping the fourth entry is a\c, which is normalised to a/c. The
  // repeated a merges, and gone and ../x are dropped, the one missing and the other outside the
  // root.
  write_config("{\"version\": 1, \"root\": \"" + lib_.string() + "\", \"favorites\": [\"b\", \"a\", \"a\", \"a\\\\c\", \"gone\", \"../x\"]}");
  EXPECT_EQ(json::serialize(call("library_root", json::object{})->at("favorites")), R"(["a","a/c","b"])");
  // Reading alone stores the tidied list, so the file has to show the same three entries.
  EXPECT_NE(config_text().find("\"favorites\": [\n    \"a\",\n    \"a/c\",\n    \"b\"\n  ]"), std::string::npos) << config_text();
  EXPECT_EQ(names(call("library_favorites", json::object{})), "folders:a files:b,a/c");  // by name: b, c
  fs::remove(lib_ / "b");
  EXPECT_EQ(names(call("library_favorites", json::object{})), "folders:a files:a/c");
  // The deleted file is gone from the stored list too, not just from the answer.
  EXPECT_EQ(config_text().find("\"b\""), std::string::npos);
}

TEST_F(Operations, NameRule) {
  use_root();
  // Names are trimmed before they are checked, so " .. " is refused as empty just like ".".
  // Control characters are refused with the same message as the separators, including DEL and the
  // two-byte U+0085. That literal is split because the hex escape would otherwise take in the b.
  // CON is allowed, as it is an ordinary name here.
  const std::pair<std::string, std::string> cases[] = {
      {"", "名字不能为空"},
      {"   ", "名字不能为空"},
      {".", "名字不能为空"},
      {" .. ", "名字不能为空"},
      {"a\tb", "名字里不能有 \\ / : * ? \" < > |"},
      {"a\x7f", "名字里不能有 \\ / : * ? \" < > |"},
      {"a\xc2\x85" "b", "名字里不能有 \\ / : * ? \" < > |"},
      {"a|b", "名字里不能有 \\ / : * ? \" < > |"},
      {"a\"b", "名字里不能有 \\ / : * ? \" < > |"},
      {"a/b", "名字里不能有 \\ / : * ? \" < > |"},
      {"  新 建.文件夹 ", "ok"},
      {"CON", "ok"},
  };
  // The accepted names really create folders, and the checks after the loop rely on them.
  for (const auto& [name, expected] : cases) {
    auto a = call("library_mkdir", json::object{{"relative", ""}, {"name", name}});
    EXPECT_EQ(a ? "ok" : a.error(), expected) << name;
  }
  EXPECT_TRUE(fs::is_directory(lib_ / "新 建.文件夹"));
  // CON exists since the loop, so the second attempt collides.
  EXPECT_EQ(text(call("library_mkdir", json::object{{"relative", ""}, {"name", "CON"}})), "这里已经有同名文件");
  EXPECT_EQ(text(call("library_mkdir", json::object{{"relative", "none"}, {"name", "x"}})), "文件夹不存在");
  auto made = call("library_mkdir", json::object{{"relative", "CON"}, {"name", "inner"}});
  EXPECT_EQ(made->at("relative"), "CON/inner");
  EXPECT_EQ(made->at("kind"), "folder");
}

TEST_F(Operations, RenameMoveDeleteKeepTheBookkeeping) {
  use_root();
  // xy is the control: it must stay in the favourites unchanged whatever happens to p and, later,
  // to x.
  spit(lib_ / "p" / "q" / "old" / "x.txt", "x");
  spit(lib_ / "p" / "other.txt", "o");
  fs::create_directories(lib_ / "xy");
  auto fav = [&](const char* r) { ASSERT_TRUE(call("library_favorite", json::object{{"relative", r}, {"on", true}})); };
  fav("p/q/old");
  fav("p/q/old/x.txt");
  fav("p/other.txt");
  fav("xy");
  // Reads the list back through a command, so the tests see what is stored rather than what a
  // single call returned.
  auto favorites = [&] { return json::serialize(call("library_root", json::object{})->at("favorites")); };

  // After trimming, this is the name the folder already has. That counts as success, not as a
  // collision with itself.
  EXPECT_EQ(text(call("library_rename", json::object{{"relative", "p/q/old"}, {"name", " old "}})), "ok:null");
  EXPECT_EQ(text(call("library_rename", json::object{{"relative", " "}, {"name", "x"}})), "不能改素材库根目录的名字");
  EXPECT_EQ(text(call("library_rename", json::object{{"relative", "/"}, {"name", "x"}})), "不能改素材库根目录的名字");
  // q is a folder and other.txt a file; a name is taken whatever kind of entry holds it.
  EXPECT_EQ(text(call("library_rename", json::object{{"relative", "p/other.txt"}, {"name", "q"}})), "这里已经有同名文件");
  EXPECT_EQ(text(call("library_rename", json::object{{"relative", "/p/q/old/"}, {"name", "new"}})), "ok:null");
  EXPECT_TRUE(fs::exists(lib_ / "p" / "q" / "new" / "x.txt"));
  // Both the folder and the file below it follow the rename: p/q/old/x.txt is now p/q/new/x.txt.
  EXPECT_EQ(favorites(), R"(["p/other.txt","p/q/new","p/q/new/x.txt","xy"])");

  EXPECT_EQ(text(call("library_move", json::object{{"relative", ""}, {"dest", "xy"}})), "不能移动素材库根目录");
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p"}, {"dest", "p/q"}})), "不能移到自己里面");
  // A folder as its own destination is refused with the same message as one of its descendants.
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p"}, {"dest", "p"}})), "不能移到自己里面");
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p"}, {"dest", "nowhere"}})), "目标文件夹不存在");
  // Moving an entry into the folder it is already in succeeds and changes nothing, although its
  // own name is found there.
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p/other.txt"}, {"dest", "p"}})), "ok:null");
  // An empty destination is the root, so p/q/new turns into new, and the favourites move up with
  // it.
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p/q/new"}, {"dest", ""}})), "ok:null");
  EXPECT_EQ(favorites(), R"(["new","new/x.txt","p/other.txt","xy"])");
  spit(lib_ / "xy" / "other.txt", "");
  EXPECT_EQ(text(call("library_move", json::object{{"relative", "p/other.txt"}, {"dest", "xy"}})), "这里已经有同名文件");

  // Deleting x drops the remembered folder x/y but not xy.
  ASSERT_TRUE(call("library_open", at("xy")));
  // x does not exist, yet deleting it succeeds. A plain prefix comparison would wrongly take xy,
  // the folder opened last, as lying below it.
  EXPECT_EQ(text(call("library_delete", at("x"))), "ok:null");
  EXPECT_NE(config_text().find("lastRelative"), std::string::npos);
  // Opening new makes it the remembered folder. Its deletion must then clear that value as well as
  // the favourites new and new/x.txt.
  ASSERT_TRUE(call("library_open", at("new")));
  EXPECT_EQ(text(call("library_delete", at("new"))), "ok:null");
  EXPECT_EQ(config_text().find("lastRelative"), std::string::npos);
  EXPECT_EQ(favorites(), R"(["p/other.txt","xy"])");
  EXPECT_EQ(text(call("library_delete", at("gone"))), "ok:null");
  // "." is not empty text but resolves to the root, so it has to be refused as well.
  for (const char* r : {"", " ", "/", "."}) EXPECT_EQ(text(call("library_delete", at(r))), "不能删除素材库根目录") << r;
}

TEST_F(Operations, DeletingAFolderKeepsWhatItsLinksPointTo) {
  use_root();
  spit(lib_ / "keep" / "k.txt", "k");
  spit(outside_ / "o.txt", "o");
  // The links sit at two depths and point both inside and outside the library, so the recursive
  // delete meets them directly and while descending.
  fs::create_directories(lib_ / "doomed" / "inner");
  fs::create_directory_symlink(lib_ / "keep", lib_ / "doomed" / "to-keep");
  fs::create_directory_symlink(outside_, lib_ / "doomed" / "inner" / "to-outside");
  fs::create_symlink(lib_ / "keep" / "k.txt", lib_ / "doomed" / "k-link.txt");
  ::mkfifo((lib_ / "pipe.txt").c_str(), 0600);
  EXPECT_EQ(text(call("library_delete", at("doomed"))), "ok:null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib_ / "doomed")));
  // Deleting removes the links as entries. If it followed them, the contents of keep and of the
  // outside folder would be lost.
  EXPECT_EQ(slurp(lib_ / "keep" / "k.txt"), "k");
  EXPECT_EQ(slurp(outside_ / "o.txt"), "o");
  // A FIFO is neither a regular file nor a folder, and the command declines to delete it.
  EXPECT_EQ(text(call("library_delete", at("pipe.txt"))), "无法删除");
}

// A name the system cannot look up is no proof that the name is taken: the system's own text comes
// back, and nothing is created or changed.
TEST_F(Operations, ANameThatCannotBeLookedUpIsNotCalledTaken) {
  use_root();
  spit(lib_ / "p" / "a.txt", "a");
  fs::create_directories(lib_ / "closed");
  std::string too_long;
  for (int i = 0; i < 120; ++i) too_long += "字";  // 360 bytes, over the 255-byte limit of a name
  // The long name breaks no rule about characters, so each command gets as far as asking the
  // system about it. That lookup fails, which is a different outcome from finding an entry.
  const std::pair<const char*, json::object> cases[] = {
      {"library_mkdir", json::object{{"relative", ""}, {"name", too_long}}},
      {"library_rename", json::object{{"relative", "p/a.txt"}, {"name", too_long}}},
      {"library_import", json::object{{"relative", "p"}, {"fileName", too_long}, {"bytesBase64", "aGVsbG8="}}},
  };
  const auto before = snapshot(lib_);
  for (const auto& [command, args] : cases)
    EXPECT_EQ(text(call(command, args)), "File name too long (os error 36)") << command;
  // In particular, a.txt still has its old name after the failed rename.
  EXPECT_EQ(snapshot(lib_), before);

  // A folder the user may not search: whether the name is free there cannot be told.
  ::chmod((lib_ / "closed").c_str(), 0600);
  // Mode 0600 lets the folder be listed but not searched. Root is not held back by permission
  // bits, so the call goes through call_as_nobody to make the lookup fail whoever runs the tests.
  const std::string moved = call_as_nobody("library_move", json::object{{"relative", "p/a.txt"}, {"dest", "closed"}});
  ::chmod((lib_ / "closed").c_str(), 0755);
  EXPECT_EQ(moved, "Permission denied (os error 13)");
  EXPECT_EQ(snapshot(lib_), before);
}

}  // namespace
}  // namespace library_test
