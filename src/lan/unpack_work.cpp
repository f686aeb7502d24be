#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>

#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "files/data_files.hpp"
#include "lan/pack_work.hpp"

// Unpacking a received work pack. The archive comes from another machine, so every name, size
// and destination folder in it is checked before anything is written or copied.
namespace lan {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
// What one unpacking may copy into the data directory: the packer's own limits, so no pack this
// program writes is refused.
constexpr std::uint64_t kMaxCopiedFiles = kWorkMaxFiles;
constexpr std::uint64_t kMaxCopiedBytes = kWorkMaxBytes;

bool valid_entry_name(std::string_view name) {
  if (name == "manifest.json" || name == "payload.json") return true;
  if (!name.starts_with("files/")) return false;
  name.remove_prefix(6);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool work_folder(std::string_view dir) {
  return dir == "grid-files" || dir == "canvas-files" || dir == "outputs" || dir == "refs";
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string too_big() { return std::string(kWorkTooBig); }
std::string invalid() { return std::string(kPackInvalid); }

// Copies one entry into `target`, counting the bytes it really inflates to.
common::Status extract_entry(zip_t* z, zip_uint64_t index, const fs::path& target, std::uint64_t entry_limit,
                             const std::string& over_limit, std::uint64_t& total, const ExtractLimits& limits) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return common::fail(zip_strerror(z));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return common::fail(common::os_error_text(ec));
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) return common::fail(common::os_error_text(errno));
  const int fd = out.fd;
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.get(), kCopyBuffer);
    if (n < 0) {
      zip_error_t* e = zip_file_get_error(entry.get());
      if (zip_error_code_zip(e) == ZIP_ER_CRC) return common::fail("Invalid checksum");
      return common::fail(zip_file_strerror(entry.get()));
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > entry_limit) return common::fail(over_limit);
    if (total > limits.max_total_bytes) return common::fail(too_big());
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return common::fail(common::os_error_text(errno));
      }
      done += w;
    }
  }
  return {};
}

common::Result<json::value> read_document(const fs::path& path, const ExtractLimits& limits) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limits.max_document_bytes)
    return common::fail(invalid());
  auto text = common::read_file_with_os_error(path);
  if (!text) return common::fail(invalid());
  auto value = common::parse_json_text(*text);
  if (!value) return common::fail(invalid());
  return std::move(*value);
}

common::Result<json::value> unpack(const fs::path& folder, const fs::path& archive_path, std::string_view peer_id,
                                   std::string_view alias, const ExtractLimits& limits,
                                   std::vector<std::string>& copies) {
  {
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail(common::os_error_text(errno));
    ::close(fd);
  }
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return common::fail(why);
  }
  zip_t* z = archive.get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) return common::fail(invalid());

  // Names first: one bad entry refuses the whole pack before anything is written.
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) return common::fail(zip_strerror(z));
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.find("..") != std::string::npos || !valid_entry_name(name)) return common::fail(invalid());
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Only plain files: a link or other special entry has no place in a pack.
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const auto type = (attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return common::fail(invalid());
    }
    names.push_back(std::move(name));
  }

  const fs::path extract = folder / "extract";
  std::error_code ec;
  fs::create_directories(extract, ec);
  if (ec) return common::fail(common::os_error_text(ec));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool document = !names[i].starts_with("files/");
    Q_CHECK(extract_entry(z, i, extract / names[i], document ? limits.max_document_bytes : limits.max_entry_bytes,
                          document ? invalid() : too_big(), total, limits));
  }
  archive.reset();

  Q_TRY(manifest_value, read_document(extract / "manifest.json", limits));
  Q_TRY(payload, read_document(extract / "payload.json", limits));
  const auto* manifest = manifest_value.if_object();
  const json::value* kind_value = manifest ? manifest->if_contains("kind") : nullptr;
  if (!kind_value || !kind_value->is_string() || !parse_work_kind(kind_value->get_string())) return common::fail(invalid());
  const std::string kind(kind_value->get_string());
  const json::value* origin_id = manifest->if_contains("originId");
  const std::string remote_id = origin_id && origin_id->is_string() ? std::string(origin_id->get_string()) : "";

  struct Planned {
    std::uint64_t index;
    std::string dest_dir;
  };
  std::vector<Planned> planned;
  if (const auto* list = manifest->if_contains("files"); list && list->is_array()) {
    planned.reserve(list->get_array().size());
    for (const auto& item : list->get_array()) {
      const auto* o = item.if_object();
      const json::value* index = o ? o->if_contains("index") : nullptr;
      const json::value* dest = o ? o->if_contains("destDir") : nullptr;
      Planned p;
      p.index = 9999;
      if (index && index->is_uint64()) p.index = index->get_uint64();
      else if (index && index->is_int64() && index->get_int64() >= 0) p.index = static_cast<std::uint64_t>(index->get_int64());
      p.dest_dir = dest && dest->is_string() ? std::string(dest->get_string()) : "";
      planned.push_back(std::move(p));
    }
  }
  // The size of each index's extracted file, looked up once per index; none when the archive did
  // not carry it as a regular file.
  std::map<std::uint64_t, std::optional<std::uint64_t>> carried;
  const auto carried_size = [&](std::uint64_t index) {
    auto [it, fresh] = carried.try_emplace(index);
    if (fresh) {
      struct stat st {};
      const fs::path source = extract / "files" / std::to_string(index);
      if (::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) it->second = static_cast<std::uint64_t>(st.st_size);
    }
    return it->second;
  };
  // Files go only into the four work folders; checked for all before the first copy.
  for (const auto& p : planned)
    if (carried_size(p.index) && !work_folder(p.dest_dir)) return common::fail("非法的保存目录");
  // Each index is copied once, however often the manifest names it (a later naming maps to the
  // same copy), so what one unpacking creates stays within the packer's own limits: at most
  // kMaxCopiedFiles files and kMaxCopiedBytes bytes, else "这份太大，超过 2 GB".
  std::map<std::string, std::string> paths;
  std::uint64_t copied_files = 0;
  std::uint64_t copied_bytes = 0;
  for (const auto& p : planned) {
    const std::string placeholder = fmt::format("__lan/{}", p.index);
    if (paths.contains(placeholder)) continue;
    const auto size = carried_size(p.index);
    if (!size) {
      paths[placeholder] = "";
      continue;
    }
    copied_bytes += *size;
    if (++copied_files > kMaxCopiedFiles || copied_bytes > kMaxCopiedBytes) return common::fail(too_big());
    const fs::path source = extract / "files" / std::to_string(p.index);
    Q_TRY(copied, files::copy_into_app_data(source.native(), p.dest_dir, kWorkMaxBytes));
    copies.push_back(copied.path);
    paths[placeholder] = copied.path;
  }
  // Any other path becomes "", so the received work never names a file of this machine that the
  // sender chose.
  for (auto& p : collect_path_strings(payload)) paths.try_emplace(std::move(p), "");
  rewrite_payload_paths(payload, paths);

  json::object answer;
  answer["kind"] = kind;
  answer[kind == "grid-row" ? "row" : "graph"] = std::move(payload);
  answer["origin"] = json::object{{"peerId", peer_id}, {"remoteId", remote_id}, {"alias", alias}};
  return json::value(std::move(answer));
}

}  // namespace

common::Result<json::value> extract_work_pack(const fs::path& folder, const fs::path& archive, std::string_view peer_id,
                                              std::string_view alias, const ExtractLimits& limits) {
  std::vector<std::string> copies;
  auto answer = unpack(folder, archive, peer_id, alias, limits, copies);
  std::error_code ec;
  if (!answer)
    for (const auto& c : copies) fs::remove(c, ec);
  fs::remove_all(folder, ec);
  return answer;
}

}  // namespace lan
