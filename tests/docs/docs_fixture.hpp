#pragma once
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/dispatcher.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "docs/documents.hpp"
#include "support/temp_home.hpp"

namespace docs_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Calls the data-document commands through the dispatcher, as the front end does, with the data
// directory in a private temp folder.
class DocsTest : public testsupport::TempHome {
 protected:
  static const bridge::CommandTable& table() {
    static const bridge::CommandTable t = [] {
      bridge::CommandTable t;
      docs::register_commands(t);
      return t;
    }();
    return t;
  }

  bridge::Answer call(std::string_view name, std::string_view args_json) {
    bridge::Dispatcher d(table(), common::runtime());
    // Arguments are read the way the shell reads a call: exact numbers.
    auto args = common::parse_json_text(args_json);
    EXPECT_TRUE(args) << args.error();
    return bridge::call(d, name, args ? args->as_object() : boost::json::object());
  }
  bridge::Answer call(std::string_view name, boost::json::object args) {
    bridge::Dispatcher d(table(), common::runtime());
    return bridge::call(d, name, std::move(args));
  }

  // "ok:<compact json>" or the error text: one string to compare.
  static std::string text(const bridge::Answer& a) { return a ? "ok:" + boost::json::serialize(*a) : a.error(); }

  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_dir());
  }
};

}  // namespace docs_test
