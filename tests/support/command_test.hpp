#pragma once
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bridge/dispatcher.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "support/temp_home.hpp"

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Calls one module's commands through the dispatcher, as the front end does, with the data
// directory in a private temp folder (created before each test).
template <void (*Register)(bridge::CommandTable&)>
class CommandTest : public TempHome {
 protected:
  static const bridge::CommandTable& table() {
    static const bridge::CommandTable t = [] {
      bridge::CommandTable t;
      Register(t);
      return t;
    }();
    return t;
  }

  bridge::Answer call(std::string_view name, boost::json::object args) {
    bridge::Dispatcher d(table(), common::runtime());
    return bridge::call(d, name, std::move(args));
  }
  // Arguments written as JSON text are read the way the shell reads a call: exact numbers.
  bridge::Answer call(std::string_view name, std::string_view args_json) {
    auto args = common::parse_json_text(args_json);
    EXPECT_TRUE(args) << args.error();
    return call(name, args && args->is_object() ? args->as_object() : boost::json::object());
  }

  // "ok:<compact json>" or the error text: one string to compare.
  static std::string text(const bridge::Answer& a) { return a ? "ok:" + boost::json::serialize(*a) : a.error(); }

  // The answer's path, relative to the data directory ("" when it failed or lies elsewhere).
  std::string rel(const bridge::Answer& a) const {
    if (!a || !a->is_string()) return "";
    return std::filesystem::path(std::string(a->as_string())).lexically_relative(data_dir()).string();
  }

  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(data_dir());
  }
};

}  // namespace testsupport
