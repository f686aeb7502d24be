#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "common/base64.hpp"
#include "library/library.hpp"
#include "support/command_test.hpp"

namespace library_test {
namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::slurp;
using testsupport::spit;

inline constexpr const char* kEscape = "路径不能逃出素材库";

class LibraryTest : public testsupport::CommandTest<library::register_commands> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    lib_ = root() / "lib";
    outside_ = root() / "outside";
    fs::create_directories(lib_);
    fs::create_directories(outside_);
  }

  // Sets `folder` (default: the test's library folder) as the root; fails the test otherwise.
  void use_root(const fs::path& folder = {}) {
    auto a = call("library_set_root", json::object{{"path", (folder.empty() ? lib_ : folder).string()}});
    ASSERT_TRUE(a) << a.error();
  }

  std::string config_text() const { return slurp(data_dir() / "library.json"); }
  void write_config(std::string_view text) const { spit(data_dir() / "library.json", text); }

  // Names of an answer's entries: "folders:a,b files:c" (relative paths).
  static std::string names(const bridge::Answer& a, const char* key = "relative") {
    if (!a) return a.error();
    std::string out;
    for (const char* list : {"folders", "files"}) {
      out += out.empty() ? "" : " ";
      out += list;
      out += ":";
      bool first = true;
      for (const auto& e : a->at(list).as_array()) {
        out += first ? "" : ",";
        first = false;
        out += e.at(key).as_string();
      }
    }
    return out;
  }

  // Runs one command in a forked child (so limits and identities stay there) and answers
  // text(answer) as the child saw it. The body is called directly from the table: the child has
  // no threads but the one that forked.
  std::string call_in_child(std::string_view name, json::object args, const std::function<void()>& prepare) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      prepare();
      std::string out = "no answer";
      table().find(name)->run(bridge::Args(std::string(name), std::move(args)),
                              [&](bridge::Answer a) { out = text(a); });
      ssize_t ignored = ::write(fds[1], out.data(), out.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got;
  }

  // Runs one command as an unprivileged user (the tests may run as root, who reads anything), with
  // the test's library and data folders open to everyone; modes set by the test below the library
  // are its own to keep.
  std::string call_as_nobody(std::string_view name, json::object args) {
    for (fs::path p = lib_; p != root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(data_dir().parent_path()))
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod(data_dir().parent_path().c_str(), 0755);
    return call_in_child(name, std::move(args), [] {
      if (::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      }
    });
  }

  // Every path below `folder` (links not followed) with the file contents or the link target.
  static std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = it->path().lexically_relative(folder).string();
      if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory()) out[rel] = "dir";
      else out[rel] = slurp(it->path());
    }
    return out;
  }

  fs::path lib_, outside_;
};

}  // namespace library_test
