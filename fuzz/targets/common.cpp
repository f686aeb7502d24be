/*
 * Gives the targets disk and environment state that cleans up after itself: a scratch folder made
 * on first use and removed at exit, and a data-home setting put back when its guard ends.
 */
#include "targets/common.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fuzz {

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillomer-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    // Resolves symbolic links in the temp path, so that containment checks compare it with
    // resolved paths on equal terms.
    path = std::filesystem::canonical(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

DataHomeHere::DataHomeHere(const std::filesystem::path& home) {
  // Copied before setenv can invalidate the pointer; an unset variable stays distinct from an
  // empty one.
  if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
}

DataHomeHere::~DataHomeHere() {
  if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

}  // namespace fuzz
