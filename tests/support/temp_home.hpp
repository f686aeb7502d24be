#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace testsupport {

// Points XDG_DATA_HOME (and HOME) at a fresh temp folder for one test, so the data directory and
// everything in it is private to the test. Removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("quillomer-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    old_xdg_ = getenv_or_empty("XDG_DATA_HOME");
    old_home_ = getenv_or_empty("HOME");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", old_xdg_);
    restore("HOME", old_home_);
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  // The data directory the program uses during this test.
  std::filesystem::path data_dir() const { return root_ / "data" / "com.quillomer.desktop"; }
  const std::filesystem::path& root() const { return root_; }

 private:
  static std::string getenv_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  static void restore(const char* name, const std::string& value) {
    if (value.empty()) unsetenv(name); else setenv(name, value.c_str(), 1);
  }
  std::filesystem::path root_;
  std::string old_xdg_, old_home_;
};

}  // namespace testsupport
