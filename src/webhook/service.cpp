/*
 * Paces robot requests, posts them to the chat platforms and turns the answers into success or a
 * message for the user. A request first takes a place in its robot's rate window through
 * check_send_rate or take_send_slot, because the post functions do no counting of their own. The
 * post functions then return a status and body, which check_platform_response or
 * friendly_platform_error puts into words. Client, tokens and windows live only in memory, so a
 * new Service starts with none of them.
 */
#include "webhook/service.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"
#include "webhook/mask.hpp"

namespace webhook {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWindowMs = 60'000;
constexpr std::uint64_t kFeishuGapMs = 220;
// A token is treated as expired five minutes early, so one handed out near its end still works for
// the requests that follow.
constexpr std::uint64_t kRefreshMarginMs = 300'000;

size_t limit_of(Platform platform, bool with_app) {
  switch (platform) {
    case Platform::Feishu: return 100;
    case Platform::Dingtalk: return with_app ? 20 : 18;
    case Platform::Wecom: return 20;
  }
  // Reached only by a value outside the enumerators; it then gets the same limit as WeCom.
  return 20;
}

// Milliseconds since `t`, held at 0 when the clock has stepped back. With now 80,000 and t 90,000
// a plain unsigned subtraction would wrap to a huge age and empty the rate window; here the entry
// counts as fresh.
std::uint64_t age(std::uint64_t now, std::uint64_t t) { return t > now ? 0 : now - t; }

// Guards the g_service pointer only; the Service takes its own locks for its state.
std::mutex g_service_lock;
// Never destroyed: its client works on the run time, which ends before static objects do.
std::shared_ptr<Service>& g_service = *new std::shared_ptr<Service>();

}  // namespace

Service::Options Service::default_options() {
  Options o;
  o.client.total_timeout = 15s;
  o.client.connect_timeout = 10s;
  o.client.idle_connection_lifetime = 15s;
  o.client.max_idle_connections = 2;
  // A redirect is an answer to judge, not a place to follow a robot's secrets to.
  o.client.follow_redirects = false;
#ifdef QUILLOMER_TESTING
  if (const char* v = std::getenv("QUILLOMER_TEST_ROBOT_CONNECT_TO")) {
    std::string_view list(v);
    // Empty entries are skipped: "a,,b" gives "a", then nothing for the empty piece, then "b",
    // where no comma is left and the loop ends.
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      if (!entry.empty()) o.client.connect_to.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (const char* v = std::getenv("QUILLOMER_TEST_ROBOT_CA_FILE"); v && *v) o.client.ca_file = v;
#endif
  o.clock = [] { return common::now_ms(); };
  return o;
}

Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return common::now_ms(); };
}

// Built on the first call, then shared. The caller gets its own shared_ptr, so the client outlives
// the lock and stays alive for as long as a request uses it.
common::Result<std::shared_ptr<const common::HttpClient>> Service::client() {
  std::lock_guard g(client_lock_);
  if (!client_) client_ = std::make_shared<const common::HttpClient>(options_.client);
  return client_;
}

// A clock before 1970 reads as 0. Callers cast the result to unsigned, where a negative value
// would turn into a time in the far future.
std::int64_t Service::now() const {
  auto t = options_.clock();
  return t < 0 ? 0 : t;
}

common::Task<void> Service::pause(std::int64_t ms) const {
  if (ms <= 0) co_return;
  if (options_.sleep) {
    options_.sleep(ms);
    co_return;
  }
  // A timer of the run time: the wait holds no thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  // An error of the wait lands in `ec` and is ignored, so it does not throw out of the coroutine.
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// The expiry must lie strictly beyond now plus the margin: at now 1,000,000 a token expiring at
// 1,300,000 is refused and one at 1,300,001 is returned. A stale entry stays in the map until
// cache_access_token overwrites it.
std::optional<std::string> Service::cached_token(const std::string& key) {
  const auto now = static_cast<std::uint64_t>(this->now());
  std::lock_guard g(token_lock_);
  auto it = tokens_.find(key);
  if (it == tokens_.end() || it->second.expiry <= now + kRefreshMarginMs) return std::nullopt;
  return it->second.token;
}

void Service::cache_access_token(const std::string& key, std::string token, std::uint64_t expiry) {
  std::lock_guard g(token_lock_);
  tokens_[key] = Token{std::move(token), expiry};
}

// A sliding window over the last 60 seconds. Only accepted requests are recorded, so calls that
// were refused do not push the next free place further away.
common::Status Service::check_send_rate(std::string_view id, Platform platform, bool with_app) {
  const auto now = static_cast<std::uint64_t>(this->now());
  const size_t limit = limit_of(platform, with_app);
  std::lock_guard g(rate_lock_);
  auto it = windows_.find(id);
  if (it == windows_.end()) it = windows_.emplace(std::string(id), Window{}).first;
  // Times are appended in order of arrival, so the oldest sits in front and dropping from there is
  // enough. A request exactly 60,000 ms old no longer counts.
  Window& w = it->second;
  while (!w.times.empty() && age(now, w.times.front()) >= kWindowMs) w.times.pop_front();
  // A `last` of 0 means the robot has sent nothing yet. With last 1,000 and now 1,100 the age is
  // 100, below 220, so the request is refused; at 1,220 it passes.
  if (platform == Platform::Feishu && w.last != 0 && age(now, w.last) < kFeishuGapMs)
    return common::fail(std::string(kTooFast));
  if (w.times.size() >= limit) return common::fail(std::string(kTooFast));
  w.times.push_back(now);
  w.last = now;
  return {};
}

// Computes the wait under the lock, sleeps without it, then asks check_send_rate for the place.
// Other platforms skip the wait and can be refused at once.
common::Task<common::Status> Service::take_send_slot(std::string id, Platform platform, bool with_app) {
  if (platform == Platform::Feishu) {
    std::uint64_t wait = 0;
    {
      // This block ends before the co_await, because a mutex must not stay locked while the
      // coroutine is suspended: it may resume on another thread. With last 1,000 and now 1,100 the
      // wait is 120 ms.
      const auto now = static_cast<std::uint64_t>(this->now());
      std::lock_guard g(rate_lock_);
      if (auto it = windows_.find(id); it != windows_.end() && it->second.last != 0) {
        auto passed = age(now, it->second.last);
        if (passed < kFeishuGapMs) wait = kFeishuGapMs - passed;
      }
    }
    co_await pause(static_cast<std::int64_t>(wait));
  }
  // The wait reserves nothing. If another request of the same robot got in meanwhile, or the
  // minute is full, this still answers kTooFast.
  co_return check_send_rate(id, platform, with_app);
}

Service& service() {
  std::lock_guard g(g_service_lock);
  if (!g_service) g_service = std::make_shared<Service>(Service::default_options());
  return *g_service;
}

void set_service(std::shared_ptr<Service> s) {
  std::lock_guard g(g_service_lock);
  g_service = std::move(s);
}

// Null makes the member readers below answer nullopt, so a body that is not JSON behaves like an
// object without the expected members.
json::value parse_body(std::string_view body) {
  auto v = common::parse_json_text(body);
  return v ? std::move(*v) : json::value(nullptr);
}

// Strings and floating-point numbers give nullopt, so "0" or 0.0 does not count as a zero code.
// Comparing the result with == 0 is therefore true only for an integer 0 that is really there.
std::optional<std::int64_t> integer_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto* m = v.get_object().if_contains(key);
  if (!m) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(m->get_uint64());
  return std::nullopt;
}

std::optional<std::string> string_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto* m = v.get_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// The same request object serves both attempts, so the second sends identical headers and body.
common::Task<common::Result<PlatformReply>> post_json_with_retry(Service& svc, std::string url, json::value body,
                                                                 Headers headers) {
  auto client = svc.client();
  if (!client) co_return common::fail(common::mask_secrets(client.error()));
  common::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::serialize(body);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = co_await common::send_async(**client, request);
    if (!r) {
      if (attempt == 2) co_return common::fail(std::string(kNoConnection));
      continue;
    }
    const auto status = static_cast<unsigned>(r->status);
    // Only the first attempt is repeated on these statuses. A 503 followed by 200 returns the 200;
    // a second 503 is returned as a reply for the caller to judge.
    if (attempt == 1 && (status == 429 || (status >= 500 && status <= 599))) continue;
    co_return PlatformReply{status, std::move(r->body)};
  }
  // The second attempt returns inside the loop either way, so this line only completes the
  // function for the compiler.
  co_return common::fail(std::string(kNoConnection));
}

common::Task<common::Result<PlatformReply>> post_multipart(Service& svc, std::string url,
                                                           std::vector<common::FormPart> form, Headers headers) {
  auto client = svc.client();
  if (!client) co_return common::fail(common::mask_secrets(client.error()));
  common::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.form = std::move(form);
  auto r = co_await common::send_async(**client, request);
  // Only a missing answer is an error here; a reply with an error status is returned like any
  // other.
  if (!r) co_return common::fail(std::string(kNoConnection));
  co_return PlatformReply{static_cast<unsigned>(r->status), std::move(r->body)};
}

// Masking comes before cutting: a secret cut in half might no longer be recognised and its start
// would show.
std::string mask_and_cut_message(std::string_view text) {
  const std::string masked = mask_webhook_secrets(text);
  const std::string_view kept = common::first_chars(masked, 80);
  return kept.size() < masked.size() ? std::string(kept) + "…" : masked;
}

// The first key present decides, even when its value is no string: for Feishu {"msg": 1,
// "message": "x"} gives the fallback and not "x". An empty string is returned as it is, and
// friendly_platform_error deals with it.
std::string platform_error_message(Platform platform, const json::value& value) {
  static constexpr std::string_view kFeishuKeys[] = {"msg", "message", "StatusMessage"};
  static constexpr std::string_view kOtherKeys[] = {"errmsg", "message"};
  const std::string fallback = "群机器人请求失败";
  if (!value.is_object()) return fallback;
  const auto& o = value.get_object();
  auto look = [&](std::span<const std::string_view> keys) -> std::string {
    for (auto key : keys) {
      if (const auto* m = o.if_contains(key)) {
        if (!m->is_string()) return fallback;
        return common::mask_secrets(std::string_view(m->get_string()));
      }
    }
    return fallback;
  };
  if (platform == Platform::Feishu) return look(kFeishuKeys);
  return look(kOtherKeys);
}

// Known codes get advice in place of the platform's words, which then follow in brackets. A
// missing code is nullopt, which equals none of the numbers. WeCom 45009 with errmsg "limit" gives
// the kTooFast text followed by "（limit）".
std::string friendly_platform_error(Platform platform, const json::value& value, std::string_view operation) {
  const auto code = integer_member(value, platform == Platform::Feishu ? "code" : "errcode");
  const std::string message = platform_error_message(platform, value);
  std::string main;
  switch (platform) {
    case Platform::Wecom:
      if (code == 40058) main = "消息内容不合法（多半是图片不符合要求）";
      else if (code == 45009) main = std::string(kTooFast);
      else if (code == 93000) main = "Webhook 失效：机器人可能已被删，或地址复制错了";
      break;
    case Platform::Dingtalk:
      if (code == 130101) main = std::string(kTooFast);
      else if (code == 310000) main = "签名或关键词不匹配（也可能是 IP 白名单）";
      else if (operation == "send")
        main = "企业机器人发送失败：检查机器人是否已加进这个群、群会话 ID 和 RobotCode 是否正确、应用是否有机器人发消息权限";
      else if (operation == "token" && code && *code != 0) main = "AppKey 或 AppSecret 不对";
      break;
    case Platform::Feishu:
      if (code == 11232) main = std::string(kTooFast);
      else if (code == 19021) main = "签名校验失败：签名密钥不对，或电脑时间不准";
      else if (code == 19022) main = "群里开了 IP 白名单，本机出口 IP 不在里面";
      else if (code == 19024) main = "群里开了关键词，请在「关键词」里填其中一个";
      else if (operation == "token" && code && *code != 0) main = "App ID 或 App Secret 不对";
      else if (operation == "upload" && code && *code != 0)
        main = "上传图片失败：检查应用是否开了机器人能力和「获取与上传图片或文件资源」权限，并已发布版本";
      break;
  }
  if (main.empty()) main = message;
  // A platform that answers an empty message still failed: the user gets the general text, never an
  // empty error.
  if (common::trim_unicode_space(main).empty()) main = "群机器人请求失败";
  const std::string detail = mask_and_cut_message(message);
  // Without this check an unknown code, whose main text is already the platform's message, would
  // show a short message twice.
  if (common::trim_unicode_space(detail).empty() || main.find(detail) != std::string::npos) return main;
  return main + "（" + detail + "）";
}

// The HTTP status is judged first, then the code in the body, since a platform can report a
// failure inside a 200 answer.
common::Status check_platform_response(Platform platform, unsigned status, std::string_view body,
                                       std::string_view operation) {
  if (status >= 500 && status <= 599) return common::fail(std::string(kNoConnection));
  if (status == 429) return common::fail(std::string(kTooFast));
  const json::value value = parse_body(body);
  if (status >= 200 && status <= 299) {
    // This kind of DingTalk answer is recognised by its processQueryKey, so it succeeds without an
    // errcode.
    if (platform == Platform::Dingtalk && operation == "send" && string_member(value, "processQueryKey")) return {};
    if (platform == Platform::Feishu) {
      // Either member at zero is enough: {"StatusCode": 0} passes without a "code".
      if (integer_member(value, "code") == 0) return {};
      if (integer_member(value, "StatusCode") == 0) return {};
    } else if (integer_member(value, "errcode") == 0) {
      return {};
    }
    // A 2xx answer without a zero code ends here too, including an empty or non-JSON body, which
    // yields the general failure text.
    return common::fail(friendly_platform_error(platform, value, operation));
  }
  if (value.is_object()) return common::fail(friendly_platform_error(platform, value, operation));
  // No JSON object to quote, such as an HTML error page: the status is all there is to tell, as in
  // "群机器人请求失败 (404)".
  return common::fail(common::mask_secrets(fmt::format("群机器人请求失败 ({})", status)));
}

}  // namespace webhook
