/*
 * Fetches the user agreement from the product's web service and exposes that to the front end as a
 * bridge command. The address is checked before a client is obtained, so local mode and a bad
 * scheme are reported without any network traffic. Each later failure becomes a text of its own,
 * and a parsed body passes through untouched.
 */
#include "agreement/agreement.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/settings.hpp"
#include "bridge/task.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

namespace agreement {
common::Result<std::string> agreement_url(std::string_view base) {
  base = common::trim_unicode_space(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Tested after the slashes are removed, so a base of only "/" counts as local mode too.
  if (base.empty()) return common::fail("本地模式没有远程协议");
  std::string url = std::string(base) + "/agreement";
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return common::fail("协议地址必须以 http:// 或 https:// 开头");
  }
  return url;
}

common::Task<common::Result<boost::json::value>> fetch_agreement() {
  auto url = agreement_url(app::service_base_url());
  if (!url) co_return std::unexpected(url.error());
  auto client = common::http_client();
  if (!client) co_return std::unexpected(client.error());
  common::HttpRequest request;
  request.url = *url;
  // No time-out is set on the request here, so the client's own setting applies.
  request.headers = {{"Accept", "application/json"}};
  auto response = co_await common::send_async(**client, request);
  if (!response) co_return common::fail(common::describe_request_error(response.error(), "中转站"));
  if (response->status < 200 || response->status > 299) {
    co_return common::fail(fmt::format("拉取用户协议失败 ({})", response->status));
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(response->body, ec);
  if (ec) co_return common::fail("远程协议不是合法 JSON");
  co_return value;
}

void register_commands(bridge::CommandTable& table) {
  table.add_async_raw("fetch_agreement",
                      [](bridge::Args, bridge::Reply reply) { bridge::answer_with_task(fetch_agreement(), std::move(reply)); });
}

}  // namespace agreement
