/*
 * Builds the ZIP of a submitted pack in memory and posts it to the product service as a form.
 * template_submit checks the texts, then build_pack_zip feeds a ZipWriter with pack.json and the
 * bytes that read_asset lets through, and the finished string becomes the "pack" part of the
 * request. A ZipWriter has to be used in the order open, add, finish, because libzip compresses
 * and writes only when the archive is closed. The first step that fails ends the submission with
 * its message, before anything is sent.
 */
#include <zip.h>

#include <fstream>
#include <list>
#include <memory>

#include "account/account_file.hpp"
#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "docs/fs_util.hpp"
#include "templates/market.hpp"

namespace templates {

namespace json = boost::json;

namespace {

// Every entry's modification time: 1980-01-01 00:00:00.
constexpr zip_uint16_t kDosDate = 0x0021;
// Midnight. The date beside it packs years since 1980, month and day: 0 << 9 | 1 << 5 | 1 =
// 0x0021.
constexpr zip_uint16_t kDosTime = 0;
// A regular file, rw-r--r--.
constexpr zip_uint32_t kUnixAttributes = 0x81A40000u;
// Version 2.0 on Unix: libzip writes 6.3 whatever the entry needs, so the field is set afterwards.
constexpr std::uint16_t kVersionMadeBy = 0x0314;

// The text belongs to the error object, so it is copied out before the caller finishes or reuses
// that object.
std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// Little-endian, as ZIP stores its numbers: the bytes 50 4B 05 06 read as 0x06054b50. The casts
// through unsigned char keep bytes from 0x80 up from being sign-extended. There is no bounds
// check, so the caller must know that four bytes exist at this position.
std::uint32_t read_u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t read_u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Sets the version-made-by field of every central directory record. The archive is the one
// libzip just wrote: no comment, so the end record is its last 22 bytes.
common::Status patch_version_made_by(std::string& zip) {
  // The size is tested first because size() - 22 would wrap around on a shorter string.
  if (zip.size() < 22 || read_u32(zip, zip.size() - 22) != 0x06054b50u) return common::fail("打包失败: 目录结尾不对");
  const std::size_t end = zip.size() - 22;
  // In the end record, offset 16 holds where the central directory starts and offset 10 how many
  // records it has.
  std::size_t at = read_u32(zip, end + 16);
  const std::size_t count = read_u16(zip, end + 10);
  for (std::size_t i = 0; i < count; ++i) {
    // The 46 fixed bytes of a record must lie before the end record, which also keeps the reads
    // and writes below inside the string.
    if (at + 46 > end || read_u32(zip, at) != 0x02014b50u) return common::fail("打包失败: 目录不对");
    // Low byte first: 0x14 (version 2.0) at offset 4, then 0x03 (Unix) at offset 5.
    zip[at + 4] = static_cast<char>(kVersionMadeBy & 0xFF);
    zip[at + 5] = static_cast<char>(kVersionMadeBy >> 8);
    // A record is its fixed part plus name, extra field and comment, whose lengths stand at 28, 30
    // and 32. For "pack.json" without the other two that is 46 + 9 = 55 bytes.
    at += 46 + read_u16(zip, at + 28) + read_u16(zip, at + 30) + read_u16(zip, at + 32);
  }
  return {};
}

// An archive written into memory.
class ZipWriter {
 public:
  common::Status open() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) return fail_with(&error);
    // The archive takes over one reference to the source and drops it on closing. This second one
    // keeps the written buffer readable in finish.
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
    if (!archive_) return fail_with(&error);
    return {};
  }

  common::Status add(const std::string& name, std::string bytes) {
    // libzip reads these bytes only at zip_close and does not copy them here. A list never moves
    // its elements when it grows, so pointers handed out for earlier entries stay valid.
    data_.push_back(std::move(bytes));
    const std::string& held = data_.back();
    zip_source_t* s = zip_source_buffer(archive_, held.data(), held.size(), 0);
    if (!s) return fail_archive();
    // Without an overwrite flag a name that is already in the archive is an error, so two files
    // with the same entry name fail the whole pack.
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes ownership of the source only when it succeeds.
      zip_source_free(s);
      return fail_archive();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_dostime(archive_, i, kDosTime, kDosDate, 0) < 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kUnixAttributes) < 0)
      return fail_archive();
    return {};
  }

  common::Result<std::string> finish() {
    // The compression happens here, so errors about entries can also surface at this point. A
    // failed close leaves the archive open, and the pointer stays set for the destructor to
    // discard it; a successful one has freed it.
    if (zip_close(archive_) < 0) return common::fail("打包失败: " + std::string(zip_strerror(archive_)));
    archive_ = nullptr;
    std::string out;
    if (zip_source_open(source_) < 0) return common::fail("打包失败: " + zip_text(zip_source_error(source_)));
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_source_read(source_, buffer, sizeof buffer);
      if (n < 0) {
        std::string why = zip_text(zip_source_error(source_));
        zip_source_close(source_);
        return common::fail("打包失败: " + why);
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_source_close(source_);
    Q_CHECK(patch_version_made_by(out));
    return out;
  }

  // The archive goes before the source it writes to, and both before data_, which is destroyed
  // after this body.
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
  }

 private:
  common::Status fail_with(zip_error_t* error) {
    std::string why = zip_text(error);
    zip_error_fini(error);
    return common::fail("打包失败: " + why);
  }
  common::Status fail_archive() { return common::fail("打包失败: " + std::string(zip_strerror(archive_))); }

  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::list<std::string> data_;  // the entries' bytes, alive until the archive is closed
};

// The page names the files, so only files of the template folder are read: any other path, also
// one that reaches out through a link or "..", counts as a missing asset.
common::Result<std::string> read_asset(const ExportFile& file, const std::filesystem::path& files_root) {
  const std::string given(common::trim_unicode_space(file.path));
  const auto missing = [&] { return common::fail("缺少素材 " + file.id); };
  if (given.empty()) return missing();
  const auto real = docs::canonical_path(given);
  const auto root = docs::canonical_path(files_root);
  // Both sides are compared in canonical form, and the root folder itself is refused too.
  if (!real || !root || *real == *root || !docs::is_within(*real, *root)) return missing();
  const std::filesystem::path path = *real;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return missing();
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return common::fail("读素材失败: " + common::os_error_text(ec));
  // The limit is inclusive: 20971520 bytes pass, 20971521 do not. Testing before the read avoids
  // loading an oversized file.
  if (size > kMaxEntryBytes) return common::fail("单个文件不能超过 20MB");
  auto bytes = common::read_file_with_os_error(path);
  if (!bytes) return common::fail("读素材失败: " + bytes.error());
  // A file that grew after its size was read is held to the same limit.
  if (bytes->size() > kMaxEntryBytes) return common::fail("单个文件不能超过 20MB");
  return std::move(*bytes);
}

}  // namespace

// All or nothing: the first bad item or field ends the decoding with its message. Unknown keys are
// ignored, and an empty array gives an empty list.
common::Result<std::vector<ExportFile>> decode_export_files(const json::value& files) {
  const auto* list = files.if_array();
  if (!list) return common::fail(bridge::unexpected_detail(files, "a sequence"));
  std::vector<ExportFile> out;
  for (const auto& item : *list) {
    const auto* o = item.if_object();
    if (!o) return common::fail(bridge::unexpected_detail(item, "struct ExportFile"));
    ExportFile f;
    for (auto [key, target] : {std::pair<const char*, std::string*>{"id", &f.id}, {"path", &f.path}, {"zipPath", &f.zip_path}}) {
      const auto* v = o->if_contains(key);
      if (!v) return common::fail(bridge::missing_field_detail(key));
      if (!v->is_string()) return common::fail(bridge::unexpected_detail(*v, "a string"));
      *target = std::string(v->get_string());
    }
    out.push_back(std::move(f));
  }
  return out;
}

common::Result<std::string> build_pack_zip(const json::value& pack, const std::vector<ExportFile>& files,
                                           const std::filesystem::path& files_root) {
  if (files.size() > kMaxPackFiles) return common::fail("素材不能超过 40 个");
  ZipWriter zip;
  Q_CHECK(zip.open());
  Q_CHECK(zip.add("pack.json", common::to_compact_text(pack)));
  for (const auto& file : files) {
    Q_TRY(bytes, read_asset(file, files_root));
    // A path outside "assets/" is dropped in favour of the id: "img/a.png" with id "a1" is stored
    // as "assets/a1".
    const std::string name = file.zip_path.starts_with("assets/") ? file.zip_path : "assets/" + file.id;
    Q_CHECK(zip.add(name, std::move(bytes)));
  }
  Q_TRY(out, zip.finish());
  // The compressed size is known only after finish. The limits per file and on their number alone
  // would still allow 40 × 20 MiB = 800 MiB.
  if (out.size() > kMaxArchiveBytes) return common::fail("压缩包不能超过 80MB");
  return out;
}

// Context and submission are taken by value, so they live in the coroutine frame across the
// suspensions.
common::Task<common::Result<json::value>> template_submit(ContextPtr ctx, SubmitRequest submission) {
  const std::string trimmed_name(common::trim_unicode_space(submission.name));
  if (trimmed_name.empty()) co_return common::fail("先写名称");
  const std::string trimmed_summary(common::trim_unicode_space(submission.summary));
  if (trimmed_summary.empty()) co_return common::fail("先补说明");
  if (submission.files.size() > kMaxPackFiles) co_return common::fail("素材不能超过 40 个");
  auto data_dir = common::app_data_dir();
  if (!data_dir) co_return std::unexpected(data_dir.error());
  auto archive = build_pack_zip(submission.pack, submission.files, *data_dir / "template-files");
  if (!archive) co_return std::unexpected(archive.error());
  const std::uint64_t now = (co_await ctx->clock().now_async()).now_ms;
  common::HttpRequest request;
  request.method = "POST";
  request.url = market_address(*ctx, "/templates/submissions");
  request.timeout = ctx->config().market_timeout;
  // Only the pack carries a file name and a content type. Name and summary are plain fields, sent
  // in their trimmed form.
  request.form = std::vector<common::FormPart>{
      {"pack", std::move(*archive), std::string("pack.zip"), std::string("application/zip")},
      {"name", trimmed_name, std::nullopt, std::nullopt},
      {"summary", trimmed_summary, std::nullopt, std::nullopt},
  };
  auto client = common::http_client();
  if (!client) co_return std::unexpected(client.error());
  auto token = account::require_session_token(*ctx, now);
  if (!token) co_return std::unexpected(token.error());
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto answer = co_await common::send_async(**client, request);
  // With false, a blank 2xx body is an error instead of an empty object.
  co_return service_json(answer, "送审失败", false);
}

}  // namespace templates
