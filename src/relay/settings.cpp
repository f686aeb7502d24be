/*
 * Keeps the app settings in one JSON document of the data directory and fetches public JSON from
 * an address the caller gives. Loading and saving meet only in that file: nothing is cached, so
 * each load reads it again. The fetch is a coroutine with a client of its own and sends no channel
 * key. The commands registered at the end wrap these functions; the three that need no network
 * answer synchronously.
 */
#include "relay/settings.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <mutex>

#include "bridge/command.hpp"
#include "bridge/task.hpp"
#include "common/data_dir.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "relay/doc_reader.hpp"
#include "relay/text.hpp"

namespace relay {
namespace json = boost::json;

namespace {

// Shape of both the stored file and the command answers; the member name must stay the one
// load_app_settings looks up.
json::value settings_json(const AppSettings& s) { return json::object{{"catalogUrl", s.catalog_url}}; }

// The shared client's settings, with 20 s for the whole request: a catalog is small.
std::shared_ptr<const common::HttpClient> public_json_client() {
  static std::once_flag once;
  // Never destroyed: a client works on the run time, which ends before static objects do.
  static auto& client = *new std::shared_ptr<const common::HttpClient>();
  // Callers that arrive together wait here until one of them has built the client.
  std::call_once(once, [] {
    common::HttpClientOptions o;
    o.total_timeout = std::chrono::seconds(20);
    o.connect_timeout = std::chrono::seconds(20);
    o.idle_connection_lifetime = std::chrono::seconds(15);
    o.max_idle_connections = 2;
    client = std::make_shared<const common::HttpClient>(o);
  });
  return client;
}

// JSON text must be UTF-8 while a path may hold other bytes, so this text is for showing and can
// differ from the real path.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.string()); }

}  // namespace

common::Result<AppSettings> load_app_settings() {
  Q_TRY(dir, common::app_data_dir());
  const auto path = dir / kSettingsFile;
  if (!path_exists(path)) return AppSettings{};
  Q_TRY(text, read_file_bytes(path));
  // The member is optional, so {} loads as an empty address; a null or a number there is an error.
  auto fields = read_string_record(text, {}, {"catalogUrl"});
  if (!fields) return common::fail("读取设置失败: " + fields.error());
  AppSettings s;
  if (auto it = fields->find("catalogUrl"); it != fields->end()) s.catalog_url = it->second;
  return s;
}

common::Result<AppSettings> save_app_settings(AppSettings settings) {
  settings.catalog_url = std::string(common::trim_unicode_space(settings.catalog_url));
  Q_TRY(dir, common::app_data_dir());
  // Writes the whole document anew: members other than catalogUrl in an existing file are not
  // carried over.
  auto written = docs::write_file_atomic(dir / kSettingsFile, common::to_document_text(settings_json(settings)));
  if (!written) return common::fail("保存设置失败: " + written.error());
  return settings;
}

common::Result<json::value> catalog_paths() {
  Q_TRY(dir, common::app_data_dir());
  return json::object{{"dataDir", path_text(dir)},
                      {"modelsPath", path_text(dir / "models.json")},
                      {"cachePath", path_text(dir / "models.cache.json")}};
}

// The address is taken by value because the coroutine can outlive the call that starts it; a
// reference could dangle after the first suspension.
common::Task<common::Result<json::value>> fetch_public_json(std::string url) {
  std::string address(common::trim_unicode_space(url));
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    co_return common::fail("清单地址必须以 http:// 或 https:// 开头");
  common::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.headers.emplace_back("Accept", "application/json");
  auto client = public_json_client();
  auto response = co_await common::send_async(*client, request);
  if (!response) co_return common::fail(common::describe_request_error(response.error(), "中转站"));
  if (response->status < 200 || response->status > 299)
    co_return common::fail(fmt::format("拉取模型清单失败 ({})", response->status));
  // Bad UTF-8 inside a string is replaced first, so it alone does not make the document invalid.
  auto value = common::parse_json_text(utf8_lossy(response->body));
  if (!value) co_return common::fail("远程清单不是合法 JSON");
  co_return std::move(*value);
}

void register_settings_commands(bridge::CommandTable& table) {
  table.add_sync("get_catalog_paths", {"settings"}, [](const bridge::Args&) -> bridge::Answer { return catalog_paths(); });

  table.add_sync("get_app_settings", {"settings"}, [](const bridge::Args&) -> bridge::Answer {
    Q_TRY(s, load_app_settings());
    return settings_json(s);
  });

  table.add_sync("save_app_settings", {"settings"}, [](const bridge::Args& a) -> bridge::Answer {
    bridge::Reader<AppSettings> reader = [](const json::value& v) -> common::Result<AppSettings> {
      if (!v.is_object()) return common::fail(bridge::unexpected_detail(v, "struct AppSettings"));
      AppSettings s;
      // Absent and null both mean an empty address, so saving {} clears the stored one; a number
      // is refused.
      if (auto* url = v.get_object().if_contains("catalogUrl"); url && !url->is_null()) {
        if (!url->is_string()) return common::fail(bridge::unexpected_detail(*url, "a string"));
        s.catalog_url = std::string(url->get_string());
      }
      return s;
    };
    Q_TRY(settings, a.record<AppSettings>("settings", reader));
    Q_TRY(saved, save_app_settings(std::move(settings)));
    return settings_json(saved);
  });

  table.add_async_raw("fetch_public_json", [](bridge::Args a, bridge::Reply reply) {
    auto url = a.str("url");
    if (!url) return reply(std::unexpected(url.error()));
    bridge::answer_with_task(fetch_public_json(std::move(*url)), std::move(reply));
  });
}

}  // namespace relay
