#include "relay/fetch.hpp"

#include <boost/json/serialize.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

#include "common/base64.hpp"
#include "common/guard.hpp"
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
// Never destroyed: a client works on the run time, which ends before static objects do.
std::shared_ptr<const common::HttpClient>& g_client = *new std::shared_ptr<const common::HttpClient>();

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
  // Nor is an exchange that failed inside this program (the internal error) sent again.
  return error.message == "无法创建 HTTP 请求" || error.message == common::kInternalError;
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

namespace {

// One call's exchange: a transport failure before the response head is tried once more at once.
struct FetchRun : std::enable_shared_from_this<FetchRun> {
  std::shared_ptr<const common::HttpClient> client;
  // Both attempts send from this one request: a 50 MB form is held once, not once per attempt.
  std::shared_ptr<const common::HttpRequest> http;
  std::string key;
  std::string label;
  std::function<void(common::Result<FetchResponse>)> done;
  int attempt = 0;

  void go() {
    ++attempt;
    client->start(http, {}, [self = shared_from_this()](common::HttpResult result) { self->ended(std::move(result)); });
  }

  void ended(common::HttpResult result) {
    if (result) {
      // An error answer is shown to the user: it must not carry the key, should the server echo it.
      std::string text = utf8_lossy(result->body);
      if (result->status < 200 || result->status > 299) text = hide_key(std::move(text), key);
      return done(FetchResponse{result->status, std::move(text)});
    }
    // Once the head is in, the server has answered: a failure reading the body is final.
    const common::HttpError& error = result.error();
    if (!error.head && attempt < 2 && !is_final_error(error)) return go();
    done(common::fail(hide_key(common::describe_request_error(error, label), key)));
  }
};

}  // namespace

void relay_fetch(const FetchRequest& request, std::function<void(common::Result<FetchResponse>)> done) {
  auto run = std::make_shared<FetchRun>();
  run->done = std::move(done);
  auto fail = [&](std::string text) { run->done(common::fail(std::move(text))); };
  auto channel = resolve_channel(request.channel);
  if (!channel) return fail(channel.error());
  run->label = std::string(channel->label());
  run->key = channel->key;
  const std::string url = join_relay_url(channel->base_url, request.path);
  if (request.body && request.form) return fail("不能同时发送 JSON 和表单");
  if (!is_method_token(request.method)) return fail("不支持的 HTTP 方法");
  auto client = fetch_client();
  if (!client) return fail(client.error());
  run->client = std::move(*client);

  common::HttpRequest http;
  http.method = request.method;
  http.url = url;
  http.headers.emplace_back("Authorization", "Bearer " + channel->key);
  http.headers.emplace_back("Accept", "application/json");
  if (request.form) {
    auto parts = build_form(*request.form);
    if (!parts) return fail(parts.error());
    http.form = std::move(*parts);
  } else if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = json::serialize(*request.body);
  }
  run->http = std::make_shared<const common::HttpRequest>(std::move(http));
  run->go();
}

common::Result<FetchResponse> relay_fetch(const FetchRequest& request) {
  std::promise<common::Result<FetchResponse>> promise;
  auto answer = promise.get_future();
  relay_fetch(request, [&promise](common::Result<FetchResponse> r) { promise.set_value(std::move(r)); });
  return answer.get();
}

}  // namespace relay
