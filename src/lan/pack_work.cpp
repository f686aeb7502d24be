#include "lan/pack_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace lan {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kWorkFolders{"grid-files", "canvas-files", "outputs", "refs"};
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

// The files are deflated on every core before the archive is written. Each file is cut into
// pieces that are compressed on their own, each primed with the 32 KiB before it as the
// dictionary and ended with a sync flush (the last with the stream's end): joined in order they
// form one ordinary Deflate stream of the whole file, which libzip then copies into the archive as
// it stands. The pieces are joined, in order, into one spool file beside the archive.
//
// The pieces are read one after the other (only the compressing runs in parallel), and each
// piece's dictionary is the tail of the bytes the pieces before it actually read: a file that is
// rewritten while it is packed is still one consistent stream of what was read. A file is read
// until its end as the reads find it (a short read ends it), whatever size it had when it was
// opened: bytes added meanwhile are packed too. The limits hold for the bytes read, so a file that
// keeps growing ends the pack instead of filling the disk.
constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::size_t kWindowBytes = 32 * 1024;
constexpr int kLevel = 6;

std::function<void(std::size_t, std::uint64_t)>& piece_read_hook() {
  static std::function<void(std::size_t, std::uint64_t)> hook;
  return hook;
}

struct Piece {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::string dictionary;  // the last bytes read of this file before the piece
  std::string input;       // the piece's own bytes, as read
  bool last = false;
};

struct PieceResult {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::string data;       // the compressed bytes
  std::uint32_t crc = 0;  // of the piece's own input
  std::size_t length = 0;
  std::string failure;    // the system's text of a read failure
  bool done = false;
};

// One file's compressed stream in the spool.
struct Spooled {
  std::uint64_t offset = 0, comp_size = 0, size = 0;
  std::uint32_t crc = 0;
};

// Reads up to `length` bytes at `offset`; fewer only at the file's end. False with the system's
// text on a read error.
bool read_piece(int fd, std::string& into, std::size_t length, std::uint64_t offset, std::string& failure) {
  into.resize(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, into.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = common::os_error_text(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.resize(got);
  return true;
}

void deflate_piece(const Piece& piece, PieceResult& out) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out.failure = "打包失败: 压缩出错";
    return;
  }
  if (!piece.dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(piece.dictionary.data()),
                         static_cast<uInt>(piece.dictionary.size()));
  const std::size_t length = piece.input.size();
  // Room for the whole piece at once, with its flush marker.
  out.data.resize(deflateBound(&z, static_cast<uLong>(length)) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.input.data()));
  z.avail_in = static_cast<uInt>(length);
  z.next_out = reinterpret_cast<Bytef*>(out.data.data());
  z.avail_out = static_cast<uInt>(out.data.size());
  const int rc = deflate(&z, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool whole = piece.last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
  out.data.resize(out.data.size() - z.avail_out);
  deflateEnd(&z);
  if (!whole) {
    out.failure = "打包失败: 压缩出错";
    return;
  }
  out.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(piece.input.data()),
                                              static_cast<uInt>(length)));
  out.length = length;
}

// Deflates every file on all cores into `spool` (an open, empty file), the files one after the
// other in order; fills `spooled`. The system's text of a read or write failure otherwise.
common::Status deflate_into_spool(const std::vector<int>& fds, int spool, std::vector<Spooled>& spooled) {
  const std::size_t workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // Pieces run at most this far ahead of the writer: memory stays a few pieces per core.
  const std::size_t ahead = workers * 4;
  std::mutex lock;
  std::condition_variable changed;
  // The reading position, moved only under `read_lock`, by one piece at a time and in order.
  std::mutex read_lock;
  std::size_t read_file = 0;
  std::uint64_t read_at = 0;
  std::string tail;  // the last bytes read of `read_file`, the next piece's dictionary
  std::uint64_t read_total = 0;  // of every file so far
  // Results by piece number; `pieces` is the count once every file has been read.
  std::deque<PieceResult> results;
  std::size_t next = 0, written = 0;
  std::optional<std::size_t> pieces;
  bool stop = false;

  auto work = [&] {
    for (;;) {
      std::unique_lock rl(read_lock);
      std::size_t i;
      {
        std::unique_lock l(lock);
        changed.wait(l, [&] { return stop || pieces || next < written + ahead; });
        if (stop || pieces) return;
        i = next++;
        results.emplace_back();
      }
      Piece piece;
      piece.file = read_file;
      piece.offset = read_at;
      std::string failure;
      bool read = read_piece(fds[read_file], piece.input, kPieceBytes, read_at, failure);
      read_total += piece.input.size();
      if (read && (read_at + piece.input.size() > kWorkMaxBytes || read_total > kWorkMaxBytes)) {
        read = false;
        failure = std::string(kWorkTooBig);
      }
      piece.last = !read || piece.input.size() < kPieceBytes;
      piece.dictionary = std::move(tail);
      read_at += piece.input.size();
      if (!read) {
        // Nothing after a failure is read: the pack ends at it.
        read_file = fds.size();
      } else if (piece.last) {
        tail.clear();
        read_at = 0;
        ++read_file;
      } else {
        tail = piece.dictionary.size() + piece.input.size() <= kWindowBytes
                   ? piece.dictionary + piece.input
                   : (piece.input.size() >= kWindowBytes
                          ? piece.input.substr(piece.input.size() - kWindowBytes)
                          : piece.dictionary.substr(piece.dictionary.size() + piece.input.size() - kWindowBytes) +
                                piece.input);
      }
      if (piece_read_hook()) piece_read_hook()(piece.file, piece.offset + piece.input.size());
      if (read_file == fds.size()) {
        std::lock_guard l(lock);
        pieces = next;
      }
      rl.unlock();
      changed.notify_all();

      PieceResult r;
      r.file = piece.file;
      r.offset = piece.offset;
      if (read) deflate_piece(piece, r);
      else r.failure = std::move(failure);
      {
        std::lock_guard l(lock);
        r.done = true;
        results[i] = std::move(r);
      }
      changed.notify_all();
    }
  };
  spooled.assign(fds.size(), Spooled{});
  if (fds.empty()) return {};
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  auto halt = [&] {
    {
      std::lock_guard l(lock);
      stop = true;
    }
    changed.notify_all();
  };

  std::uint64_t at = 0;
  for (std::size_t i = 0;; ++i) {
    PieceResult r;
    {
      std::unique_lock l(lock);
      changed.wait(l, [&] { return (pieces && i >= *pieces) || (i < results.size() && results[i].done); });
      if (pieces && i >= *pieces) break;
      r = std::move(results[i]);
    }
    if (!r.failure.empty()) {
      halt();
      return common::fail(r.failure);
    }
    Spooled& s = spooled[r.file];
    if (r.offset == 0) s.offset = at;
    s.crc = static_cast<std::uint32_t>(crc32_combine(s.crc, r.crc, static_cast<z_off_t>(r.length)));
    s.size += r.length;
    s.comp_size += r.data.size();
    for (std::size_t done = 0; done < r.data.size();) {
      ssize_t n = ::write(spool, r.data.data() + done, r.data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        halt();
        return common::fail(common::os_error_text(n < 0 ? errno : EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    at += r.data.size();
    {
      std::lock_guard l(lock);
      written = i + 1;
    }
    changed.notify_all();
  }
  return {};
}

// Hands one file's compressed stream from the spool to libzip, which copies it unchanged.
struct SpoolFeed {
  int spool = -1;
  Spooled part;
  std::uint64_t at = 0;
  zip_error_t error{};

  ~SpoolFeed() { zip_error_fini(&error); }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<SpoolFeed*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, self->part.comp_size - self->at));
        if (want == 0) return 0;
        ssize_t n;
        do n = ::pread(self->spool, data, want, static_cast<off_t>(self->part.offset + self->at));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
          zip_error_set(&self->error, ZIP_ER_READ, n < 0 ? errno : EIO);
          return -1;
        }
        self->at += static_cast<std::uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->part.size;
        st->comp_size = self->part.comp_size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = self->part.crc;
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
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

struct Fds {
  std::vector<int> list;
  ~Fds() {
    for (int fd : list)
      if (fd >= 0) ::close(fd);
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

void set_piece_read_hook(std::function<void(std::size_t file, std::uint64_t end)> hook) {
  piece_read_hook() = std::move(hook);
}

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

  // Every source is opened before anything is deflated, so an unreadable one is named as such.
  Fds sources;
  for (const auto& f : files) {
    const int fd = ::open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail(fmt::format("读文件失败: {}", common::os_error_text(errno)));
    sources.list.push_back(fd);
  }
  // The spool lies beside the archive and has no name: nothing of it outlives the packing.
  Fds spool;
  const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
  int spool_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    const fs::path named = fs::path(out.string() + ".spool");
    spool_fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (spool_fd >= 0) ::unlink(named.c_str());
  }
  if (spool_fd < 0) return common::fail(common::os_error_text(errno));
  spool.list.push_back(spool_fd);
  std::vector<Spooled> spooled;
  if (auto deflated = deflate_into_spool(sources.list, spool.list[0], spooled); !deflated) {
    // Files that grew past the limits while they were read leave no archive behind.
    if (deflated.error() == kWorkTooBig) {
      archive.reset();
      fs::remove(out, ec);
    }
    return deflated;
  }

  std::vector<std::unique_ptr<SpoolFeed>> feeds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto feed = std::make_unique<SpoolFeed>();
    zip_error_init(&feed->error);
    feed->spool = spool.list[0];
    feed->part = spooled[i];
    zip_source_t* s = zip_source_function(z, &SpoolFeed::callback, feed.get());
    if (!s) return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
    feeds.push_back(std::move(feed));
    Q_CHECK(add_entry(z, fmt::format("files/{}", files[i].index), s));
  }

  if (zip_close(z) < 0) return common::fail(fmt::format("打包失败: {}", zip_strerror(z)));
  archive.release();
  return {};
}

}  // namespace lan
