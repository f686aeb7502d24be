/*
 * Builds the addresses of the product's web service and performs its read-only JSON requests. An
 * address starts from the trimmed base, and an empty base ends in the feature's local-mode text
 * before anything is sent. The GET then runs in stages (client, transport, status, parsing), and
 * the first stage that fails decides the error text.
 */
#include "account/service.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/http.hpp"
#include "common/task.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"

namespace account {

std::string service_base(const Config& config) { return std::string(common::trim_unicode_space(config.service_base_url)); }

bool is_local_mode(const Config& config) { return service_base(config).empty(); }

std::string join_service_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

bool has_web_scheme(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://");
}

common::Result<std::string> feature_address(const Config& config, const ServiceFeature& feature) {
  std::string base = service_base(config);
  if (base.empty()) return common::fail(std::string(feature.local_mode_text));
  std::string address = join_service_path(base, feature.path);
  // Only features with a scheme text are tested; kDownloadLink has none, so its address is
  // returned whatever its scheme.
  if (feature.scheme_text && !has_web_scheme(address)) return common::fail(std::string(*feature.scheme_text));
  return address;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    // Bytes are taken as unsigned so that those above 0x7F index kHex correctly. Each byte of a
    // UTF-8 character is escaped on its own: "é" becomes %C3%A9.
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, k);
    out.push_back('=');
    encode(out, v);
  }
  return out;
}

// The strings are taken by value and live in the coroutine frame across the suspension.
// ServiceTexts holds only views, so the text behind them must outlive the task.
common::Task<common::Result<boost::json::value>> get_service_json(std::string address,
                                                                  std::vector<std::pair<std::string, std::string>> query,
                                                                  std::chrono::milliseconds timeout, ServiceTexts texts) {
  auto client = common::http_client();
  if (!client) co_return common::fail(client.error());
  common::HttpRequest request;
  request.url = address;
  // The "?" is added unconditionally when there are pairs, so the address must not already carry a
  // query.
  if (!query.empty()) request.url += "?" + form_urlencode(query);
  request.headers = {{"Accept", "application/json"}};
  request.timeout = timeout;
  auto answer = co_await common::send_async(**client, request);
  if (!answer) co_return common::fail(common::mask_secrets(common::describe_request_error(answer.error(), "中转站")));
  if (answer->status < 200 || answer->status > 299)
    co_return common::fail(fmt::format(fmt::runtime(texts.status_format), answer->status));
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing. An empty body
  // is malformed too, so a 2xx answer without content ends as not_json.
  auto value = boost::json::parse(answer->body, ec);
  if (ec) co_return common::fail(std::string(texts.not_json));
  co_return value;
}

}  // namespace account
