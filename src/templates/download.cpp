/*
 * Fetches a market template's archive over HTTP, unpacks it within fixed limits and answers its
 * pack.json, the files written and the item's tags. template_market_download drives the path: the
 * checked id leads to the market item, its packUrl to the archive bytes in memory, and the bytes
 * to a staging folder that is then renamed to the id's inbox folder. That final name appears only
 * after the whole archive has been accepted. A guard removes the staging folder when unpacking or
 * the rename fails, and remove_staging_left_behind clears folders that outlived their download.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>

#include "common/data_dir.hpp"
#include "common/http.hpp"
#include "common/task.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "templates/market.hpp"

namespace templates {

namespace json = boost::json;

namespace {

constexpr std::string_view kBadArchive = "压缩包无效";
constexpr std::string_view kEntryTooLarge = "单个文件不能超过 20MB";

// Owns the libzip handles in whichever state opening left them. A successful zip_open_from_source
// hands the source to the archive, so zip_discard releases both and freeing the source as well
// would free it twice. The source is still ours to free only when opening failed.
struct ZipReader {
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  ~ZipReader() {
    if (archive) zip_discard(archive);
    else if (source) zip_source_free(source);
  }
};

// Writes a plain file, never through a link that stands in its place.
common::Status write_plain_file(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail("写临时文件失败: " + common::os_error_text(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from `done` until everything is
  // out. EINTR means a signal came before any byte was taken, and the same piece is tried again.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The cause is saved first because close can change errno.
      const int err = errno;
      ::close(fd);
      return common::fail("写临时文件失败: " + common::os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not answered before it.
  if (::close(fd) != 0) return common::fail("写临时文件失败: " + common::os_error_text(errno));
  return {};
}

// The whole entry, counting the bytes that actually come out of it: a declared size is the
// archive's claim, not a bound.
common::Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t& unpacked_total,
                                       std::size_t limit) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return common::fail(std::string(kBadArchive));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      // The text belongs to the file handle, so it is copied before the handle is closed.
      std::string why = zip_file_strerror(file);
      zip_fclose(file);
      return common::fail("解压失败: " + why);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    unpacked_total += static_cast<std::uint64_t>(n);
    // Checked after the append, so `out` can pass the limit by at most one 64 KiB buffer. The 20MB
    // message is kept for the general entry limit; passing another limit reads as a bad archive.
    if (out.size() > limit) {
      zip_fclose(file);
      return common::fail(std::string(limit == kMaxEntryBytes ? kEntryTooLarge : kBadArchive));
    }
    // The total belongs to the caller and spans all entries, so many entries that each keep within
    // their own limit still cannot add up past this bound.
    if (unpacked_total > kMaxUnpackedBytes) {
      zip_fclose(file);
      return common::fail(std::string(kBadArchive));
    }
  }
  zip_fclose(file);
  return out;
}

constexpr std::string_view kStagingPrefix = ".staging-";

// A fresh private folder in the inbox for one download; market ids never begin with ".", so it
// cannot be taken for an id's folder.
common::Result<std::filesystem::path> make_staging(const std::filesystem::path& inbox_root) {
  std::error_code ec;
  std::filesystem::create_directories(inbox_root, ec);
  if (ec) return common::fail("无法创建临时目录: " + common::os_error_text(ec));
  // mkdtemp replaces the six X in place and gives access to the owner alone, so `pattern` then
  // holds the real name, such as ".staging-k3Tq9Z". The folder sits beside the id folders, which
  // lets it be renamed to one of them.
  std::string pattern = (inbox_root / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return common::fail("无法创建临时目录: " + common::os_error_text(errno));
  return std::filesystem::path(pattern);
}

// Removes a staging folder when the download ends without handing it on.
struct StagingGuard {
  std::filesystem::path path;
  ~StagingGuard() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// Removes every staging folder it finds, including one in use, so it must not run while a download
// is unpacking. Errors are passed over: with no data folder or no inbox there is nothing to
// remove.
void remove_staging_left_behind() {
  auto data_dir = common::app_data_dir();
  if (!data_dir) return;
  std::error_code ec;
  // Paths are gathered before anything is deleted, since it is unspecified whether a directory
  // iterator notices entries removed during its walk.
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(*data_dir / "template-inbox", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kStagingPrefix)) found.push_back(it->path());
  for (const auto& path : found) std::filesystem::remove_all(path, ec);
}

// `inbox` must already exist, as only files are created here. Files are written as their entries
// are reached, so a later bad entry leaves the earlier files behind for the caller to remove. A
// given tally is raised along the way, so it tells what was made even when the answer is an error.
common::Result<json::value> unpack_market_archive(const std::string& bytes, const std::filesystem::path& inbox,
                                                  UnpackTally* tally) {
  UnpackTally local;
  UnpackTally& made = tally ? *tally : local;
  ZipReader zip;
  zip_error_t error;
  zip_error_init(&error);
  // The zero leaves the bytes with the caller: libzip reads them in place, so they must outlive
  // `zip`.
  zip.source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!zip.source) return common::fail(std::string(kBadArchive));
  zip_error_init(&error);
  zip.archive = zip_open_from_source(zip.source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!zip.archive) return common::fail(std::string(kBadArchive));

  const zip_int64_t count = zip_get_num_entries(zip.archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries) return common::fail(std::string(kBadArchive));

  std::optional<json::value> pack;
  json::array files;
  std::uint64_t unpacked_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // libzip sets a valid bit for each field it could fill; a field without its bit must not be
    // read.
    if (zip_stat_index(zip.archive, i, 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || !(st.valid & ZIP_STAT_SIZE))
      return common::fail(std::string(kBadArchive));
    if (st.encryption_method != ZIP_EM_NONE) return common::fail(std::string(kBadArchive));
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return common::fail(std::string(kBadArchive));

    std::string name = st.name;
    // Backslashes are turned before the path checks, so "assets\a.png" counts as an asset and a
    // leading backslash is refused like a leading slash.
    for (char& c : name)
      if (c == '\\') c = '/';
    // Two dots are refused anywhere in the name, so "assets/a..b.png" fails as well as
    // "assets/../x".
    if (name.find("..") != std::string::npos || name.starts_with("/")) return common::fail("压缩包路径不对");
    if (st.size > kMaxEntryBytes) return common::fail(std::string(kEntryTooLarge));

    // Entries that are neither pack.json nor under assets/ are unpacked too: their bytes count
    // towards the total and damage in them fails the archive. Their content is then dropped.
    Q_TRY(content, read_entry(zip.archive, i, unpacked_total, name == "pack.json" ? kMaxPackJsonBytes : kMaxEntryBytes));
    if (name == "pack.json") {
      auto parsed = common::parse_json_text(content);
      if (!parsed) return common::fail("pack.json 不是合法 JSON");
      pack = std::move(*parsed);
    } else if (name.starts_with("assets/")) {
      // Flattened into one name, so every file lands directly in the inbox folder.
      std::string flat = name;
      // "assets/icons/a.png" becomes "assets_icons_a.png", while zipPath keeps the form with
      // slashes.
      for (char& c : flat)
        if (c == '/') c = '_';
      const std::filesystem::path target = inbox / flat;
      // The name comes from the archive: a name the file system refuses (too long) is a failed write.
      std::error_code ec;
      // symlink_status looks at the name itself, so a link counts as existing even when its target
      // is missing. A missing file may also be reported through `ec`, hence the exemption in the
      // check that follows.
      const bool fresh = !std::filesystem::exists(std::filesystem::symlink_status(target, ec));
      if (ec && ec != std::errc::no_such_file_or_directory) return common::fail("写临时文件失败: " + common::os_error_text(ec));
      Q_CHECK(write_plain_file(target, content));
      made.entries_made += fresh ? 1 : 0;
      made.bytes_written += content.size();
      files.push_back(json::object{{"zipPath", name}, {"path", target.string()}});
    }
  }
  // pack.json may stand anywhere in the archive, so its absence is known only after the last
  // entry.
  if (!pack) return common::fail("缺少 pack.json");
  return json::value(json::object{{"pack", std::move(*pack)}, {"files", std::move(files)}});
}

// Malformed tags are passed over instead of failing the download: [{"name":" ui
// "},{"name":""},{"id":1}] gives just "ui". Order and duplicates are kept.
std::vector<std::string> parse_template_tags(const json::value& item) {
  std::vector<std::string> tags;
  const auto* o = item.if_object();
  const auto* list = o ? o->if_contains("tags") : nullptr;
  if (!list || !list->is_array()) return tags;
  for (const auto& tag : list->get_array()) {
    const auto* t = tag.if_object();
    const auto* name = t ? t->if_contains("name") : nullptr;
    if (!name || !name->is_string()) continue;
    std::string_view trimmed = common::trim_unicode_space(std::string_view(name->get_string()));
    if (!trimmed.empty()) tags.emplace_back(trimmed);
  }
  return tags;
}

namespace {

// Unpacks a downloaded archive into the inbox folder of `id` and answers {pack, files, tags}.
common::Result<json::value> unpack_into_inbox(const std::string& checked, const std::string& body,
                                              const json::value& item) {
  Q_TRY(data_dir, common::app_data_dir());
  const std::filesystem::path inbox = data_dir / "template-inbox" / checked;
  std::error_code ec;
  // The old folder has to go first, since a rename can replace a directory only when it is empty.
  // The error is not looked at here: content that stayed behind makes the rename fail.
  std::filesystem::remove_all(inbox, ec);
  // The archive is unpacked into a private folder that becomes the id's inbox folder only once
  // every entry has passed; a refusal takes the folder and all it held with it.
  Q_TRY(staging_path, make_staging(inbox.parent_path()));
  StagingGuard staging{staging_path};
  Q_TRY(unpacked, unpack_market_archive(body, staging.path));
  std::filesystem::rename(staging.path, inbox, ec);
  if (ec) return common::fail("无法创建临时目录: " + common::os_error_text(ec));
  // Disarms the guard. Until this point every return, a failed rename included, removes the
  // staging folder.
  staging.path.clear();
  // The paths still name the staging folder, which is gone after the rename. For id "cat1",
  // ".staging-k3Tq9Z/assets_a.png" becomes "cat1/assets_a.png"; the flattened names make the last
  // component enough.
  for (auto& file : unpacked.as_object()["files"].as_array()) {
    auto& entry = file.as_object();
    entry["path"] = (inbox / std::filesystem::path(std::string(entry["path"].as_string())).filename()).string();
  }
  json::array tags;
  for (auto& t : parse_template_tags(item)) tags.emplace_back(t);
  unpacked.as_object()["tags"] = std::move(tags);
  return unpacked;
}

// The archive at `url`: "下载模板失败" for anything but a whole 2xx answer, "压缩包不能超过 80MB"
// as soon as it is known to be too long.
common::Task<common::Result<std::string>> download_archive(const account::Context& ctx, std::string url) {
  auto client = common::http_client();
  if (!client) co_return std::unexpected(client.error());
  // No Authorization header is set, so the session token is not sent to whatever address packUrl
  // holds.
  common::HttpRequest request;
  request.url = std::move(url);
  request.timeout = ctx.config().market_timeout;
  // Reading stops as soon as the archive is known to be too long or the answer is no archive.
  struct Reading {
    std::string body;
    long status = 0;
    bool too_large = false;
  };
  // Shared between the hooks and this coroutine, so it stays valid for as long as either still
  // uses it.
  auto reading = std::make_shared<Reading>();
  common::StreamHooks hooks;
  hooks.on_status = [reading](long s, const auto&) { reading->status = s; };
  hooks.on_data = [reading](std::string_view chunk) {
    // `status` starts at 0, outside 200 to 299, so data that came without a status would stop the
    // transfer as well.
    if (reading->status < 200 || reading->status > 299) return false;
    reading->body.append(chunk);
    if (reading->body.size() > kMaxArchiveBytes) {
      reading->too_large = true;
      reading->body.clear();
      reading->body.shrink_to_fit();
      return false;
    }
    return true;
  };
  auto answer = co_await common::send_async(**client, request, hooks);
  if (answer) reading->status = answer->status;
  if (reading->status < 200 || reading->status > 299) co_return common::fail("下载模板失败");
  // Tested before `answer`, because a transfer that on_data stopped may come back as an error, and
  // the size is then the reason to report.
  if (reading->too_large) co_return common::fail("压缩包不能超过 80MB");
  if (!answer) co_return common::fail("下载模板失败");
  co_return std::move(reading->body);
}

}  // namespace

// Holding `ctx` by value keeps the context alive across the waits, while download_archive only
// borrows it. The item is kept to the end because its tags go into the answer.
common::Task<common::Result<json::value>> template_market_download(ContextPtr ctx, std::string id) {
  auto checked = check_template_id(id);
  if (!checked) co_return std::unexpected(checked.error());
  auto item = co_await fetch_market_item(ctx, *checked);
  if (!item) co_return std::unexpected(item.error());
  const auto* object = item->if_object();
  const auto* url = object ? object->if_contains("packUrl") : nullptr;
  if (!url || !url->is_string()) co_return common::fail("没有可下载的模板包");
  auto body = co_await download_archive(*ctx, std::string(url->get_string()));
  if (!body) co_return std::unexpected(body.error());
  co_return unpack_into_inbox(*checked, *body, *item);
}

}  // namespace templates
