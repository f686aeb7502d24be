// Market archives: whatever the archive holds, nothing is written outside the inbox.
#include "docs/fs_util.hpp"
#include "targets/common.hpp"
#include "templates/market.hpp"

namespace fs = std::filesystem;

FUZZ_TARGET(market_pack) {
  const fs::path area = fuzz::scratch_dir() / "market";
  const fs::path inbox = area / "inbox";
  std::error_code ec;
  fs::remove_all(area, ec);
  fs::create_directories(inbox);
  (void)templates::unpack_market_archive(std::string(fuzz::as_text(data, size)), inbox);
  // Only the inbox may exist in the area afterwards, and nothing in it may be a link.
  for (const auto& entry : fs::directory_iterator(area)) FUZZ_CHECK(entry.path() == inbox);
  for (const auto& entry : fs::recursive_directory_iterator(inbox)) FUZZ_CHECK(!entry.is_symlink());
  fs::remove_all(area, ec);
  return 0;
}
