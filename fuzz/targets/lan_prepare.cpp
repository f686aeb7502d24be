// The LAN upload's prepare request and its answer. Every file name of an offer that is read
// becomes a safe name (not empty, no separator, no ".."), and the name a received file gets is
// free in the inbox, even when the safe name and its first numbered form are taken already.
#include <fstream>

#include "lan/names.hpp"
#include "lan/wire.hpp"
#include "targets/common.hpp"

namespace fs = std::filesystem;

namespace {

void check_safe(const std::string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  FUZZ_CHECK(name.find('\0') == std::string::npos);
  FUZZ_CHECK(name.find("..") == std::string::npos);
  FUZZ_CHECK(name != ".");
  // Room for " (n)" and ".part" within a file system's 255 bytes.
  FUZZ_CHECK(name.size() <= 180);
}

}  // namespace

FUZZ_TARGET(lan_prepare) {
  std::string_view in = fuzz::as_text(data, size);
  (void)lan::read_prepare_res(in);
  auto offer = lan::read_prepare_req(in);
  if (!offer) return 0;

  const fs::path inbox = fuzz::scratch_dir() / "inbox";
  std::error_code ec;
  fs::remove_all(inbox, ec);
  fs::create_directories(inbox);
  for (const auto& [key, file] : offer->files) {
    const std::string safe = lan::safe_file_name(file.file_name);
    check_safe(safe);
    // Free in the folder: the name itself first; with it and "stem (2).ext" taken, another.
    fs::path first = lan::unique_file_name(inbox, file.file_name);
    FUZZ_CHECK(first == inbox / safe);
    std::ofstream(first).put('x');
    auto [stem, ext] = lan::split_ext(safe);
    std::ofstream(inbox / (stem + " (2)" + ext)).put('x');
    fs::path next = lan::unique_file_name(inbox, file.file_name);
    FUZZ_CHECK(next.parent_path() == inbox);
    FUZZ_CHECK(!fs::exists(fs::symlink_status(next)));
    const std::string numbered = next.filename().string();
    FUZZ_CHECK(numbered != safe && numbered.find("..") == std::string::npos && numbered.find('/') == std::string::npos);
    fs::remove_all(inbox, ec);
    fs::create_directories(inbox);
  }
  fs::remove_all(inbox, ec);
  return 0;
}
