/*
 * Fetches the model catalog and the notices as JSON, builds a download page address, and offers
 * all three as bridge commands. Both fetches are coroutines that derive their address from the
 * configuration first and then hand the request to account::get_service_json, so a configuration
 * error ends them before any request is made. The catalog request also carries the verified e-mail
 * and a device hash; the notices request has no query.
 */
#include "online/online.hpp"

#include <chrono>

#include "account/account_file.hpp"
#include "account/commands.hpp"
#include "account/device_hash.hpp"
#include "account/service.hpp"
#include "bridge/task.hpp"
#include "common/text.hpp"

namespace online {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kServiceTimeout = 20s;
}

std::string catalog_email(const account::Context& ctx) {
  // An unreadable account file sends the request without an address rather than failing it.
  auto file = account::load_account_file(ctx);
  // A zero email_verified_at counts as not verified and is treated like having no address.
  if (!file || file->email_verified_at == 0) return "";
  std::string address(common::trim_unicode_space(file->email));
  if (address.empty() || !account::is_valid_email(address)) return "";
  // Only ASCII capitals change, whatever the locale: 'C' is 2 past 'A' and becomes 'c', while
  // other bytes stay as they are.
  for (char& c : address)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return address;
}

common::Task<common::Result<json::value>> fetch_server_catalog(const account::Context& ctx) {
  // Local mode answers before anything is read: no account file, no machine identity.
  std::string base = account::service_base(ctx.config());
  if (base.empty()) co_return common::fail(std::string(account::kCatalog.local_mode_text));
  std::string address = account::join_service_path(base, account::kCatalog.path);
  std::string email = catalog_email(ctx);
  std::string hash = account::device_hash(ctx.config());
  // Checked before the request, so the e-mail and hash are not sent to an address without a web
  // scheme.
  if (!account::has_web_scheme(address)) co_return common::fail(std::string(*account::kCatalog.scheme_text));
  std::vector<std::pair<std::string, std::string>> query{{"email", email}, {"deviceHash", hash}};
  co_return co_await account::get_service_json(std::move(address), std::move(query), kServiceTimeout,
                                               {"拉取模型清单失败 ({})", "远程清单不是合法 JSON"});
}

common::Task<common::Result<json::value>> fetch_notices(const account::Context& ctx) {
  auto address = account::feature_address(ctx.config(), account::kNotices);
  if (!address) co_return std::unexpected(address.error());
  co_return co_await account::get_service_json(std::move(*address), {}, kServiceTimeout,
                                               {"拉取通知失败 ({})", "远程通知不是合法 JSON"});
}

common::Result<json::value> notices_download_url(const account::Config& config) {
  Q_TRY(address, account::feature_address(config, account::kDownloadLink));
  return json::value(address);
}

void register_commands(bridge::CommandTable& table) {
  table.add_async_raw("fetch_server_catalog", [](bridge::Args, bridge::Reply reply) {
    // The coroutine takes the context by reference and can still be suspended when this handler
    // returns, so ctx is passed to holding together with the task.
    auto ctx = account::context();
    bridge::answer_with_task(bridge::holding(ctx, fetch_server_catalog(*ctx)), std::move(reply));
  });
  table.add_async_raw("fetch_notices", [](bridge::Args, bridge::Reply reply) {
    auto ctx = account::context();
    bridge::answer_with_task(bridge::holding(ctx, fetch_notices(*ctx)), std::move(reply));
  });
  // Synchronous because no request is made; the temporary from context() lives until the return
  // expression is finished.
  table.add_sync("notices_download_url",
                 [](const bridge::Args&) { return notices_download_url(account::context()->config()); });
}

}  // namespace online
