#pragma once
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "bridge/command.hpp"
#include "common/http.hpp"
#include <memory>

#include "common/result.hpp"
#include "common/task.hpp"

// The template market of the product service: the shared request routine and its wording, the
// market commands, the pack archive with its submission, and the download of a market pack.
namespace templates {

inline constexpr std::size_t kMaxPackFiles = 40;
inline constexpr std::size_t kMaxEntryBytes = 20971520;     // 20 MiB
inline constexpr std::size_t kMaxArchiveBytes = 83886080;   // 80 MiB
// Bounds of a downloaded archive, checked on the bytes that really come out of it (declared sizes
// are the archive's claim), before anything is written: at most 64 entries, pack.json at most
// 1 MiB, every entry at most 20 MiB, and at most 160 MiB in all, twice the archive bound: pictures
// hardly shrink in a ZIP, so a real pack inflates to little more than its archive.
inline constexpr std::size_t kMaxArchiveEntries = 64;
inline constexpr std::size_t kMaxPackJsonBytes = 1048576;      // 1 MiB
inline constexpr std::uint64_t kMaxUnpackedBytes = 167772160;  // 160 MiB

// The id, or "编号无效" (not empty; only ASCII letters, digits, "-" and "_").
common::Result<std::string> check_template_id(std::string_view id);
std::string template_network_error(const common::HttpError& error);
std::string template_service_error(long status, std::string_view body, std::string_view fallback);
// "/templates/market" with "?cursor=..&q=.." for the arguments that are not blank.
std::string market_list_path(const std::optional<std::string>& cursor, const std::optional<std::string>& q);

// The body as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view body);
// The service base address followed by `path`.
std::string market_address(const account::Context& ctx, std::string_view path);

// The market's tasks keep the account context they started with.
using ContextPtr = std::shared_ptr<const account::Context>;

// The JSON of a service answer. An answer whose body broke off (its head had come) counts as one
// with an empty body; a failure without an answer is its template_network_error; a status outside
// 2xx its template_service_error with `refused` as the fallback; a blank 2xx body is {} where
// `blank_is_empty` says so, and a body that is not JSON "模板服务返回无法解析".
common::Result<boost::json::value> service_json(const common::HttpResult& answer, std::string_view refused,
                                                bool blank_is_empty);

enum class Session { None, Required };
common::Task<common::Result<boost::json::value>> template_request(ContextPtr ctx, std::string method, std::string path,
                                                                  Session session);
common::Task<common::Result<boost::json::value>> fetch_market_item(ContextPtr ctx, std::string id);
common::Task<common::Result<boost::json::value>> template_session(ContextPtr ctx);

// One file of a submitted pack.
struct ExportFile {
  std::string id;
  std::string path;
  std::string zip_path;
};
common::Result<std::vector<ExportFile>> decode_export_files(const boost::json::value& files);

// The archive of a submission, written in memory: "pack.json" then one entry per file. Only files
// inside `files_root` (the data directory's "template-files") are read; any other is "缺少素材 {id}".
common::Result<std::string> build_pack_zip(const boost::json::value& pack, const std::vector<ExportFile>& files,
                                           const std::filesystem::path& files_root);
struct SubmitRequest {
  boost::json::value pack;
  std::vector<ExportFile> files;
  std::string name;
  std::string summary;
};
common::Task<common::Result<boost::json::value>> template_submit(ContextPtr ctx, SubmitRequest submission);

// What an unpacking put on disk (also when it was refused part way).
struct UnpackTally {
  std::uint64_t entries_made = 0;
  std::uint64_t bytes_written = 0;
};
// Unpacks a downloaded archive into `inbox` (which exists and is empty): {pack, files} of the answer.
common::Result<boost::json::value> unpack_market_archive(const std::string& archive, const std::filesystem::path& inbox,
                                                          UnpackTally* tally = nullptr);
// Removes the staging folders of downloads that a crash or a kill left in "template-inbox".
void remove_staging_left_behind();
std::vector<std::string> parse_template_tags(const boost::json::value& item);
common::Task<common::Result<boost::json::value>> template_market_download(ContextPtr ctx, std::string id);

// template_session, the seven market commands, template_submit, template_market_download.
void register_commands(bridge::CommandTable& table);

}  // namespace templates
