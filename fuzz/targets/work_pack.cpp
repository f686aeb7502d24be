// Work packs from a LAN peer: whatever the archive holds, the unpacking folder is gone afterwards,
// files land only in the data directory's four work folders, a refused pack leaves no copies, and
// the copies never pass the bounds of entries and bytes.
#include <fstream>

#include "docs/fs_util.hpp"
#include "lan/pack_work.hpp"
#include "targets/common.hpp"

namespace fs = std::filesystem;

namespace {
bool in_work_folder(const fs::path& relative) {
  const std::string first = relative.begin()->string();
  return first == "grid-files" || first == "canvas-files" || first == "outputs" || first == "refs";
}
}  // namespace

FUZZ_TARGET(work_pack) {
  const fs::path area = fuzz::scratch_dir() / "work";
  const fs::path home = area / "home";
  const fs::path folder = area / "lan-work" / "one";
  const fs::path archive = area / "pack.zip";
  std::error_code ec;
  fs::remove_all(area, ec);
  fs::create_directories(home);
  fs::create_directories(folder);
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  lan::ExtractLimits limits;
  limits.max_entries = 8;  // small, so that archives over it are within the fuzzer's reach
  limits.max_document_bytes = 1 << 20;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  bool ok = false;
  {
    fuzz::DataHomeHere here(home);
    ok = lan::extract_work_pack(folder, archive, "peer-1", "书房电脑", limits).has_value();
  }
  FUZZ_CHECK(!fs::exists(folder));
  // Only the archive, the home and the unpacking folders' parent may be in the area.
  for (const auto& e : fs::directory_iterator(area)) {
    const auto name = e.path().filename();
    FUZZ_CHECK(name == "home" || name == "lan-work" || name == "pack.zip");
  }
  std::uint64_t copies = 0, copied_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file() && !e.is_symlink()) continue;
    FUZZ_CHECK(!e.is_symlink());
    ++copies;
    copied_bytes += e.file_size();
    FUZZ_CHECK(e.file_size() <= limits.max_entry_bytes);
    const fs::path rel = e.path().lexically_relative(home);
    // home/<bundle id>/<work folder>/...; a failed unpacking leaves no copies.
    FUZZ_CHECK(ok);
    auto it = rel.begin();
    FUZZ_CHECK(std::distance(rel.begin(), rel.end()) >= 3);
    FUZZ_CHECK(in_work_folder(fs::path(*++it)));
  }
  // The copies stay within the bounds: at most the entries besides manifest and payload, and the
  // bytes in all.
  FUZZ_CHECK(copies + 2 <= limits.max_entries);
  FUZZ_CHECK(copied_bytes <= limits.max_total_bytes);
  fs::remove_all(area, ec);
  return 0;
}
