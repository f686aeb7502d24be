#include "relay/fetch.hpp"

#include <boost/json/serialize.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/base64.hpp"
#include "common/mask.hpp"
#include "relay/channels.hpp"
#include "relay/method.hpp"
#include "relay/relay_url.hpp"
#include "common/text.hpp"
#include "relay/text.hpp"

namespace relay {
namespace json = boost::json;

namespace {

std::mutex g_client_lock;
std::shared_ptr<const common::HttpClient> g_client;

common::Result<std::shared_ptr<const common::HttpClient>> fetch_client() {
  {
    std::lock_guard guard(g_client_lock);
    if (g_client) return g_client;
  }
  return common::http_client();
}

// "type/subtype" with optional parameters, all of it visible ASCII: a part header must not be
// able to carry a line break or anything the receiving side could misread.
bool is_content_type(std::string_view text) {
  auto token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
  };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::size_t end = text.find(';');
  std::string_view essence = text.substr(0, end);
  while (essence.ends_with(' ')) essence.remove_suffix(1);
  if (slash + 1 >= essence.size()) return false;
  for (std::size_t i = 0; i < essence.size(); ++i)
    if (i != slash && !token_char(essence[i])) return false;
  if (end != std::string_view::npos)
    for (char c : text.substr(end))
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The decoded size of well-formed Base64 text, from its length alone.
std::optional<std::size_t> decoded_size(std::string_view text) {
  std::string_view t = common::trim_unicode_space(text);
  if (t.size() % 4 != 0) return std::nullopt;
  std::size_t pad = t.ends_with("==") ? 2 : t.ends_with('=') ? 1 : 0;
  return t.size() / 4 * 3 - (t.empty() ? 0 : pad);
}

// Failures that happened before anything could be sent for a reason a second try cannot change.
bool is_final_error(const common::HttpError& error) {
  static const CURLcode final_codes[] = {CURLE_URL_MALFORMAT,     CURLE_UNSUPPORTED_PROTOCOL, CURLE_TOO_MANY_REDIRECTS,
                                         CURLE_BAD_FUNCTION_ARGUMENT, CURLE_OUT_OF_MEMORY,  CURLE_NOT_BUILT_IN,
                                         CURLE_ABORTED_BY_CALLBACK,   CURLE_FAILED_INIT};
  if (error.kind == common::HttpError::Kind::Timeout || error.kind == common::HttpError::Kind::Connect) return false;
  if (error.kind == common::HttpError::Kind::Cancelled) return true;
  for (CURLcode code : final_codes)
    if (error.message == curl_easy_strerror(code)) return true;
  return error.message == "无法创建 HTTP 请求";
}

common::Result<std::vector<common::FormPart>> build_form(const FormBody& form) {
  std::vector<common::FormPart> parts;
  auto fields = form.fields;
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, value] : fields) parts.push_back(common::FormPart{name, value, std::nullopt, std::nullopt});
  std::size_t total = 0;
  for (const auto& file : form.files) {
    // A file that cannot fit is refused before it is decoded into memory.
    if (auto size = decoded_size(file.contents_base64); size && total + *size > kMaxFormFileBytes)
      return common::fail("参考图总体积超过 50MB 上限");
    auto bytes = common::base64_decode(file.contents_base64);
    if (!bytes) return common::fail("表单图片不是合法的 base64");
    total += bytes->size();
    if (total > kMaxFormFileBytes) return common::fail("参考图总体积超过 50MB 上限");
    std::string type(common::trim_unicode_space(file.mime_type));
    if (type.empty()) type = "application/octet-stream";
    if (!is_content_type(type)) return common::fail(common::mask_secrets("无法识别的文件类型: " + type));
    parts.push_back(common::FormPart{file.field, std::move(*bytes), file.filename, std::move(type)});
  }
  return parts;
}

}  // namespace

void set_fetch_client(std::shared_ptr<const common::HttpClient> client) {
  std::lock_guard guard(g_client_lock);
  g_client = std::move(client);
}

common::Result<FetchResponse> relay_fetch(const FetchRequest& request) {
  Q_TRY(channel, resolve_channel(request.channel));
  const std::string label(channel.label());
  const std::string url = join_relay_url(channel.base_url, request.path);
  if (request.body && request.form) return common::fail("不能同时发送 JSON 和表单");
  if (!is_method_token(request.method)) return common::fail("不支持的 HTTP 方法");
  Q_TRY(client, fetch_client());

  common::HttpRequest http;
  http.method = request.method;
  http.url = url;
  http.headers.emplace_back("Authorization", "Bearer " + channel.key);
  http.headers.emplace_back("Accept", "application/json");
  if (request.form) {
    Q_TRY(parts, build_form(*request.form));
    http.form = std::move(parts);
  } else if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = json::serialize(*request.body);
  }

  common::HttpError last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    bool head = false;
    std::string body;
    common::StreamHooks hooks;
    hooks.on_status = [&](long, const auto&) { head = true; };
    hooks.on_data = [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
    auto result = client->send_streaming(http, hooks);
    if (result) {
      // An error answer is shown to the user: it must not carry the key, should the server echo it.
      std::string text = utf8_lossy(body);
      if (result->status < 200 || result->status > 299) text = hide_key(std::move(text), channel.key);
      return FetchResponse{result->status, std::move(text)};
    }
    last_error = result.error();
    // Once the head is in, the server has answered: a failure reading the body is final.
    if (head || attempt == 2 || is_final_error(last_error)) break;
  }
  return common::fail(hide_key(common::describe_request_error(last_error, label), channel.key));
}

}  // namespace relay
