#pragma once
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/dispatcher.hpp"
#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "files/data_files.hpp"
#include "support/temp_home.hpp"

namespace files_test {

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

// Calls the data-directory file commands through the dispatcher with a private data directory.
class FilesTest : public testsupport::TempHome {
 protected:
  static const bridge::CommandTable& table() {
    static const bridge::CommandTable t = [] {
      bridge::CommandTable t;
      files::register_data_file_commands(t);
      return t;
    }();
    return t;
  }
  bridge::Answer call(std::string_view name, boost::json::object args) {
    bridge::Dispatcher d(table(), common::runtime());
    return bridge::call(d, name, std::move(args));
  }
  static std::string text(const bridge::Answer& a) { return a ? "ok:" + boost::json::serialize(*a) : a.error(); }
  // The answer's path, relative to the data directory ("" when it failed or lies elsewhere).
  std::string rel(const bridge::Answer& a) const {
    if (!a || !a->is_string()) return "";
    return fs::path(std::string(a->as_string())).lexically_relative(data_dir()).string();
  }
};

}  // namespace files_test
