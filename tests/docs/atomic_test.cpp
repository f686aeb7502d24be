/*
 * Checks two building blocks for stored documents: replacing a file through a temporary one beside
 * it, and the rule for acceptable document names. The write tests provoke a failure at each stage,
 * from a bad path through creating the temporary to the final rename. After each failure that had
 * a target, the old content must still be there and the error must name the stage.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "docs/atomic.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicWrite : public testsupport::TempHome {};

TEST_F(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  fs::path dir = root() / "w";
  fs::create_directories(dir);
  fs::path target = dir / "tasks.json";
  ASSERT_TRUE(docs::write_file_atomic(target, "old"));
  ASSERT_TRUE(docs::write_file_atomic(target, "new contents"));
  EXPECT_EQ(slurp(target), "new contents");
  EXPECT_FALSE(fs::exists(dir / "tasks.json.tmp"));
  // Exactly one entry may remain, so a temporary left behind under some other name would be
  // noticed as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailedRenameRemovesTemporaryAndKeepsTarget) {
  fs::path dir = root() / "w";
  // A non-empty folder in the target's place cannot be replaced by a file.
  fs::create_directories(dir / "tasks.json" / "inner");
  // Here the temporary can be written and only the rename fails, which is the one case where
  // cleaning up is the writer's own task.
  auto r = docs::write_file_atomic(dir / "tasks.json", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("替换数据文件失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir / "tasks.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "tasks.json" / "inner"));
}

TEST_F(AtomicWrite, UnwritableFolderFailsBeforeTouchingTarget) {
  // Root may write regardless of the permission bits, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::path dir = root() / "ro";
  fs::create_directories(dir);
  ASSERT_TRUE(docs::write_file_atomic(dir / "a.json", "keep"));
  // Without the owner's write permission no new entry can be made in the folder, though the
  // existing file stays readable.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = docs::write_file_atomic(dir / "a.json", "lost?");
  // Permissions return before the assertions, because a failing ASSERT leaves the test at once and
  // the folder could then not be emptied.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入临时文件失败: ")) << r.error();
  EXPECT_EQ(slurp(dir / "a.json"), "keep");
}

TEST_F(AtomicWrite, TemporaryThatCannotBeCreatedIsReported) {
  auto r = docs::write_file_atomic(root() / "no-such-folder" / "a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入临时文件失败: No such file or directory");
}

TEST_F(AtomicWrite, PathWithoutFileNameIsRefused) {
  // The root has no last component, ".." names a folder and not a file, and the byte 0xFF cannot
  // occur in valid UTF-8. All three are refused with the same text.
  EXPECT_EQ(docs::write_file_atomic("/", "x").error(), "路径无效");
  EXPECT_EQ(docs::write_file_atomic(root() / "..", "x").error(), "路径无效");
  EXPECT_EQ(docs::write_file_atomic(root() / "bad\xff.json", "x").error(), "路径无效");
}

// A name may have one folder at most, in lower-case letters, digits and hyphens. The file part
// also allows capitals, "_" and single dots, and must end in ".json" in lower case with something
// before it. Blanks around the name are trimmed first, including the ideographic space, but a
// blank inside is refused.
TEST(DataFileName, AcceptsAndRefusesByTheRule) {
  struct Case {
    const char* name;
    const char* expected;  // trimmed name, or nullptr when refused
  } cases[] = {
      {"tasks.json", "tasks.json"},
      {"  tasks.json \n", "tasks.json"},
      {"\u3000tasks.json", "tasks.json"},
      {"chats/index.json", "chats/index.json"},
      {"chats/chat-1.json", "chats/chat-1.json"},
      {"lan-work-imports.json", "lan-work-imports.json"},
      {"models.cache.json", "models.cache.json"},
      {"A_b-9.Z.json", "A_b-9.Z.json"},
      {"x.json", "x.json"},
      {"my-dir9/X_1.json", "my-dir9/X_1.json"},
      {"Chats/index.json", nullptr},
      {"chats/sub/x.json", nullptr},
      {"/x.json", nullptr},
      {"chats//x.json", nullptr},
      {"..json", nullptr},
      {"a..b.json", nullptr},
      {"x.JSON", nullptr},
      {".json", nullptr},
      {"a b.json", nullptr},
      {"é.json", nullptr},
      {"a\\b.json", nullptr},
      {"chats\\x.json", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"x.json.tmp", nullptr},
      {"x", nullptr},
      {"chat_s/x.json", nullptr},
      {"chats./x.json", nullptr},
      {"chats/.json", nullptr},
      {"../x.json", nullptr},
      {"x.json/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = docs::validate_data_file_name(c.name);
    // The expected value picks the branch: a string must match the trimmed result, and a null
    // pointer demands the one common error.
    if (c.expected) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "非法的数据文件名") << c.name;
    }
  }
}

}  // namespace
