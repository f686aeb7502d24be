/*
 * Checks how a log record is formatted and how it is appended to the log file under the data
 * directory. Passing the time in explicitly lets whole records be compared, with secrets already
 * masked. The failure cases put a plain file where a folder is needed and expect an error that
 * names the step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/data_dir.hpp"
#include "common/log.hpp"
#include "support/temp_home.hpp"

namespace {
using namespace std::chrono;

class Log : public testsupport::TempHome {};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogRecord, FormatsSecondsLevelAndMaskedMessage) {
  EXPECT_EQ(common::format_log_record(system_clock::time_point(seconds(5)), "info", "hello"), "5 [info] hello\n");
  // Milliseconds are cut off and not rounded, so 999 ms past the second still gives 1700000000.
  EXPECT_EQ(common::format_log_record(system_clock::time_point(milliseconds(1'700'000'000'999)), "error", "key sk-abc"),
            "1700000000 [error] key sk-***\n");
  // A clock before 1970 stamps 0; the level is not checked.
  EXPECT_EQ(common::format_log_record(system_clock::time_point(seconds(-30)), "whatever", "a\nb"), "0 [whatever] a\nb\n");
}

// Two calls leave two lines in call order, so the second must neither truncate nor overwrite the
// first.
TEST_F(Log, AppendsRecordsToLogsAppLog) {
  ASSERT_TRUE(common::append_log("info", "first", system_clock::time_point(seconds(5))));
  ASSERT_TRUE(common::append_log("warn", "Bearer abc second", system_clock::time_point(seconds(6))));
  EXPECT_EQ(read_all(data_dir() / "logs" / "app.log"), "5 [info] first\n6 [warn] Bearer *** second\n");
}

TEST_F(Log, DataDirectoryThatCannotBeCreatedIsReported) {
  // A file where the data directory's parent should be.
  std::ofstream(root() / "blocker") << "x";
  // The data directory would have to be created beneath a regular file, which fails even for root.
  setenv("XDG_DATA_HOME", (root() / "blocker").c_str(), 1);
  auto r = common::append_log("info", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法创建应用数据目录: ")) << r.error();
}

TEST_F(Log, LogFolderThatCannotBeCreatedIsReported) {
  // The data directory has to exist before the blocking file can be put in it.
  auto dir = common::app_data_dir();
  ASSERT_TRUE(dir);
  std::ofstream(*dir / "logs") << "not a folder";
  auto r = common::append_log("info", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法创建日志目录: ")) << r.error();
}

}  // namespace
