// The library's relative paths: an accepted one never leaves the root, links included.
#include <fstream>

#include "docs/fs_util.hpp"
#include "library/state.hpp"
#include "targets/common.hpp"

namespace fs = std::filesystem;

FUZZ_TARGET(library_path) {
  // Built on the first input and reused for the later ones. The path is made canonical so that a
  // link above the scratch folder cannot give the root two spellings in the containment check.
  static const fs::path root = [] {
    fs::path r = fuzz::scratch_dir() / "library";
    fs::path out = fuzz::scratch_dir() / "library-outside";
    fs::create_directories(r / "书" / "章");
    fs::create_directories(out);
    std::ofstream(r / "书" / "a.md") << "x";
    std::error_code ec;
    // With ec a link that cannot be made does not throw; the inputs then run without it.
    fs::create_directory_symlink(out, r / "书" / "out", ec);
    return fs::canonical(r);
  }();
  std::string_view in = fuzz::as_text(data, size);
  auto joined = library::library_join_relative(root, in);
  if (joined) FUZZ_CHECK(docs::is_within(*joined, root) || *joined == root);
  (void)library::normalize_relative(in);
  (void)library::check_name(in);
  return 0;
}
