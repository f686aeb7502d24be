// Market archives: whatever the archive holds, nothing is written outside the inbox, and what is
// written stays inside the bounds of a download (entries, bytes of each file, bytes in all), also
// when the archive is refused part way; the tally of what was made matches the inbox.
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
  templates::UnpackTally tally;
  auto unpacked = templates::unpack_market_archive(std::string(fuzz::as_text(data, size)), inbox, &tally);
  // Only the inbox may exist in the area afterwards, and nothing in it may be a link or a folder.
  for (const auto& entry : fs::directory_iterator(area)) FUZZ_CHECK(entry.path() == inbox);
  std::uint64_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(inbox)) {
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_regular_file());
    FUZZ_CHECK(entry.file_size() <= templates::kMaxEntryBytes);
    ++files;
    bytes += entry.file_size();
  }
  FUZZ_CHECK(files == tally.entries_made);
  FUZZ_CHECK(files <= templates::kMaxArchiveEntries);
  FUZZ_CHECK(bytes <= tally.bytes_written && tally.bytes_written <= templates::kMaxUnpackedBytes);
  if (unpacked) {
    // Every file the answer names lies in the inbox, under a name of its own.
    for (const auto& f : unpacked->at("files").as_array()) {
      const fs::path p(std::string(f.at("path").as_string()));
      FUZZ_CHECK(p.parent_path() == inbox && fs::is_regular_file(fs::symlink_status(p)));
    }
  }
  fs::remove_all(area, ec);
  return 0;
}
