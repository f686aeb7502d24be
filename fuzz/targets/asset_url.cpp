// Asset URLs: whatever the encoding, nothing outside the scope's root resolves.
#include <fstream>

#include "app/asset_scope.hpp"
#include "docs/fs_util.hpp"
#include "targets/common.hpp"

namespace fs = std::filesystem;

namespace {
struct World {
  fs::path root, outside;
  app::AssetScope scope;
  World() {
    root = fuzz::scratch_dir() / "asset-root";
    outside = fuzz::scratch_dir() / "asset-outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    std::ofstream(root / "a.png") << "in";
    std::ofstream(root / "sub" / "b c.txt") << "in";
    std::ofstream(outside / "secret.txt") << "out";
    std::error_code ec;
    fs::create_directory_symlink(outside, root / "link-out", ec);
    fs::create_symlink(outside / "secret.txt", root / "secret-link", ec);
    scope.set_root("data", root);
  }
};
}  // namespace

// The input is a whole URL, and also the tail of a URL that starts inside the root.
FUZZ_TARGET(asset_url) {
  static World world;
  std::string_view in = fuzz::as_text(data, size);
  (void)app::percent_decode(in);
  std::string prefixed = "asset://localhost/" + world.root.string() + "/";
  prefixed += in;
  for (const std::string& url : {std::string(in), prefixed}) {
    auto path = app::asset_path_from_url(url);
    if (!path) continue;
    auto resolved = world.scope.resolve(*path);
    if (!resolved) continue;
    FUZZ_CHECK(docs::is_within(*resolved, world.root));
    FUZZ_CHECK(fs::is_regular_file(*resolved));
  }
  return 0;
}
