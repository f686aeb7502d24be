#include "lan/pack_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "lan/clock.hpp"
#include "lan/work_catalog.hpp"

namespace lan {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kWorkFolders{"grid-files", "canvas-files", "outputs", "refs"};
constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr zip_uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kUnixRegular0644 = 0100644u << 16;

// Object members in ascending byte order of their keys.
std::vector<const json::key_value_pair*> sorted_members(const json::object& o) {
  std::vector<const json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return out;
}

void collect_into(const json::value& v, std::vector<std::string>& out) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collect_into(e, out);
  } else if (const auto* o = v.if_object()) {
    if (const auto* p = o->if_contains("path"); p && p->is_string() && !p->get_string().empty())
      out.emplace_back(p->get_string());
    for (const auto* kv : sorted_members(*o)) collect_into(kv->value(), out);
  }
}

// The first work folder that `text` names as a whole path component.
std::optional<std::string_view> folder_in(std::string_view text) {
  for (auto folder : kWorkFolders)
    if (text.find(fmt::format("/{}/", folder)) != std::string_view::npos) return folder;
  return std::nullopt;
}

std::string zip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// A source that feeds one file to libzip through a 64 KiB buffer, remembering the system's error
// so the pack can name it as it stands.
struct FileFeed {
  std::string path;
  int fd = -1;
  std::uint64_t size = 0;
  std::unique_ptr<char[]> buffer;
  std::size_t have = 0, at = 0;
  std::string failure;  // the system's text of a read failure
  zip_error_t error{};

  ~FileFeed() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileFeed*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->have = self->at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (self->at == self->have) {
          ssize_t n;
          do n = ::read(self->fd, self->buffer.get(), kCopyBuffer);
          while (n < 0 && errno == EINTR);
          if (n < 0) {
            self->failure = common::os_error_text(errno);
            zip_error_set(&self->error, ZIP_ER_READ, errno);
            return -1;
          }
          self->have = static_cast<std::size_t>(n);
          self->at = 0;
          if (n == 0) return 0;
        }
        const std::size_t n = std::min<std::size_t>(len, self->have - self->at);
        std::memcpy(data, self->buffer.get() + self->at, n);
        self->at += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size;
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

common::Status add_entry(zip_t* z, const std::string& name, zip_source_t* source) {
  const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6) < 0 || zip_file_set_dostime(z, i, kDosTime, kDosDate, 0) < 0 ||
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, kUnixRegular0644) < 0)
    return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
  return {};
}

}  // namespace

std::optional<WorkKind> parse_work_kind(std::string_view word) {
  if (word == "grid-row") return WorkKind::grid_row;
  if (word == "canvas-graph") return WorkKind::canvas_graph;
  return std::nullopt;
}

std::string_view work_kind_word(WorkKind kind) { return kind == WorkKind::grid_row ? "grid-row" : "canvas-graph"; }

std::vector<std::string> collect_path_strings(const json::value& value) {
  std::vector<std::string> out;
  collect_into(value, out);
  return out;
}

std::string normalize_path_text(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.starts_with("//?/")) out.erase(0, 4);
  return out;
}

void clear_run_fields(json::value& value) {
  if (auto* a = value.if_array()) {
    for (auto& e : *a) clear_run_fields(e);
    return;
  }
  auto* o = value.if_object();
  if (!o) return;
  if (auto* d = o->if_contains("dataUrl"); d && d->is_string() && !d->get_string().empty()) *d = "";
  if (o->contains("cells") && o->contains("status")) {
    (*o)["status"] = "idle";
    for (auto key : {"queueTaskId", "error", "activeAiIndex", "completedAiIndexes", "failedAiIndex"}) o->erase(key);
  }
  if (auto* s = o->if_contains("save"); s && s->is_object() && !s->get_object().empty())
    if (auto* dir = s->get_object().if_contains("dir")) *dir = "";
  for (auto& kv : *o) clear_run_fields(kv.value());
}

common::Result<WorkFiles> collect_work_files(const fs::path& data_dir, const json::value& work) {
  // The data directory as it really lies (it may be reached through a link); a file belongs to it
  // only when its own real path continues it with "/", so "<data dir>-old/outputs/x" never does.
  std::error_code ec;
  fs::path real_dir = fs::canonical(data_dir, ec);
  if (ec) real_dir = data_dir;
  std::string prefix = normalize_path_text(real_dir.native());
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';

  WorkFiles out;
  for (auto& p : collect_path_strings(work)) {
    if (out.rewrite.contains(p)) continue;
    if (common::trim_unicode_space(p).empty()) {
      out.rewrite[p] = "";
      continue;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.rewrite[p] = "";
      continue;
    }
    fs::path canonical = fs::canonical(p, ec);
    const std::string real = normalize_path_text(ec ? p : canonical.native());
    // A folder name in the data directory's own path does not count.
    if (!real.starts_with(prefix) || !folder_in("/" + real.substr(prefix.size()))) {
      out.rewrite[p] = "";
      continue;
    }
    const auto folder = folder_in(normalize_path_text(p));
    if (!folder) {
      out.rewrite[p] = "";
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kWorkMaxBytes || out.files.size() >= kWorkMaxFiles || out.total_bytes + size > kWorkMaxBytes)
      return common::fail(std::string(kWorkTooBig));
    out.total_bytes += size;
    WorkFile file;
    file.source = p;
    file.dest_dir = std::string(*folder);
    file.index = out.files.size();
    const std::string name = fs::path(p).filename().string();
    file.name = !name.empty() && common::is_valid_utf8(name) ? name : "file";
    out.rewrite[p] = fmt::format("__lan/{}", file.index);
    out.files.push_back(std::move(file));
  }
  return out;
}

void rewrite_payload_paths(json::value& value, const std::map<std::string, std::string>& map) {
  if (auto* a = value.if_array()) {
    for (auto& e : *a) rewrite_payload_paths(e, map);
    return;
  }
  auto* o = value.if_object();
  if (!o) return;
  if (auto* p = o->if_contains("path"); p && p->is_string()) {
    const auto it = map.find(std::string(p->get_string()));
    if (it != map.end()) *p = it->second;
  }
  for (auto& kv : *o) rewrite_payload_paths(kv.value(), map);
}

common::Status write_work_pack(const fs::path& out, const WorkOrigin& origin, const json::value& payload,
                               const std::vector<WorkFile>& files) {
  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return common::fail(common::os_error_text(ec));
  }
  {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return common::fail(common::os_error_text(errno));
    ::close(fd);
  }

  json::object manifest;
  manifest["version"] = 1;
  manifest["kind"] = work_kind_word(origin.kind);
  manifest["originId"] = origin.id;
  manifest["originName"] = origin.name;
  manifest["originGroupName"] = origin.group_name;
  manifest["exportedAt"] = origin.exported_at;
  json::array list;
  for (const auto& f : files) {
    json::object m;
    m["index"] = f.index;
    m["destDir"] = f.dest_dir;
    m["name"] = f.name;
    list.push_back(std::move(m));
  }
  manifest["files"] = std::move(list);
  const std::string manifest_text = common::to_compact_text_in_order(manifest);
  const std::string payload_text = common::to_compact_text(payload);

  int zip_code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(out.c_str(), ZIP_TRUNCATE | ZIP_CREATE, &zip_code));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, zip_code);
    std::string why = zip_error_text(&e);
    zip_error_fini(&e);
    return common::fail(fmt::format("打包失败: {}", why));
  }
  zip_t* z = archive.get();
  for (const auto* text : {&manifest_text, &payload_text}) {
    zip_source_t* s = zip_source_buffer(z, text->data(), text->size(), 0);
    if (!s) return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
    Q_CHECK(add_entry(z, text == &manifest_text ? "manifest.json" : "payload.json", s));
  }

  // Every source is opened before the archive is written, so an unreadable one is named as such.
  std::vector<std::unique_ptr<FileFeed>> feeds;
  for (const auto& f : files) {
    auto feed = std::make_unique<FileFeed>();
    zip_error_init(&feed->error);
    feed->path = f.source;
    feed->fd = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (feed->fd < 0) return common::fail(fmt::format("读文件失败: {}", common::os_error_text(errno)));
    struct stat st {};
    if (::fstat(feed->fd, &st) == 0) feed->size = static_cast<std::uint64_t>(st.st_size);
    feed->buffer = std::make_unique<char[]>(kCopyBuffer);
    zip_source_t* s = zip_source_function(z, &FileFeed::callback, feed.get());
    if (!s) return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
    feeds.push_back(std::move(feed));
    Q_CHECK(add_entry(z, fmt::format("files/{}", f.index), s));
  }

  if (zip_close(z) < 0) {
    for (const auto& feed : feeds)
      if (!feed->failure.empty()) return common::fail(feed->failure);
    return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
  }
  archive.release();
  return {};
}

common::Status pack_work(const fs::path& data_dir, WorkKind kind, std::string_view id, const fs::path& out) {
  auto found = find_work(data_dir, kind, id);
  if (!found) return common::fail(std::string(kWorkNotFound));
  json::value payload = std::move(found->work);
  clear_run_fields(payload);
  Q_TRY(collected, collect_work_files(data_dir, payload));
  rewrite_payload_paths(payload, collected.rewrite);
  WorkOrigin origin{kind, std::string(id), std::move(found->name), std::move(found->group_name), now_ms()};
  return write_work_pack(out, origin, payload, collected.files);
}

}  // namespace lan
