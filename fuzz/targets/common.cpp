#include "targets/common.hpp"

#include <cstdlib>
#include <unistd.h>

namespace fuzz {

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillomer-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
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

}  // namespace fuzz
