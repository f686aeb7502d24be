/*
 * Signs robot requests and fetches the access tokens of enterprise applications. The signing
 * functions only compute strings, with the time taken from the Service clock. Both token functions
 * follow one path: look in the cache, take a rate slot, post the credentials, check the answer,
 * then store the token with its expiry. A failed step ends the task before anything is cached, so
 * the next call tries again.
 */
#include "webhook/signing.hpp"

#include <boost/json/object.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.hpp"
#include "webhook/rules.hpp"

namespace webhook {
namespace json = boost::json;

namespace {

constexpr std::uint64_t kDefaultLifetimeS = 7200;

// The digest is raw bytes that may contain zeros, so its length comes from `len` and not from a
// terminator.
std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A non-negative integer member in seconds, else the default lifetime.
std::uint64_t lifetime_s(const json::value& v, std::string_view key) {
  if (!v.is_object()) return kDefaultLifetimeS;
  const auto* m = v.get_object().if_contains(key);
  if (!m) return kDefaultLifetimeS;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return kDefaultLifetimeS;
}

// Both steps stop at UINT64_MAX, since a wrapped sum would make a long-lived token look expired.
// At now 1,000,000 a lifetime of 7200 s gives 8,200,000, and cached_token returns the token until
// just before 7,900,000.
std::uint64_t expiry_after(Service& svc, std::uint64_t seconds) {
  const auto now = static_cast<std::uint64_t>(svc.now());
  const std::uint64_t ms = seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
  return ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
}

}  // namespace

std::string feishu_timestamp(Service& svc) { return std::to_string(svc.now() / 1000); }

// The secret goes into the key and nothing into the message, unlike dingtalk_sign, so the two
// cannot share one form.
std::string feishu_sign(std::string_view timestamp, std::string_view secret) {
  std::string key(timestamp);
  key += '\n';
  key += secret;
  return hmac_sha256_base64(key, "");
}

std::string dingtalk_sign(std::string_view timestamp_ms, std::string_view secret) {
  std::string message(timestamp_ms);
  message += '\n';
  message += secret;
  std::string plain = hmac_sha256_base64(secret, message);
  std::string out;
  // These three are the only Base64 characters with a meaning of their own in a query: "a+b/c="
  // becomes "a%2Bb%2Fc%3D".
  for (char c : plain) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out.push_back(c);
  }
  return out;
}

std::string dingtalk_signed_url(Service& svc, std::string_view url, std::string_view secret) {
  // Read once: the signature covers this exact text, so the query must carry the same one.
  const std::string t = std::to_string(svc.now());
  std::string out(url);
  // An address that already has a query, such as one ending in "?access_token=x", is continued
  // with "&".
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "timestamp=" + t + "&sign=" + dingtalk_sign(t, secret);
  return out;
}

common::Task<common::Result<std::string>> dingtalk_access_token(Service& svc, const RobotInputs& robot) {
  const auto& app = robot.item.app;
  if (!app) co_return common::fail("钉钉要配置企业机器人才能发图");
  // The prefix keeps equal app ids of the two platforms apart in the shared cache.
  const std::string key = "dingtalk:" + app->app_id;
  if (auto cached = svc.cached_token(key)) co_return *cached;
  Q_CO_CHECK(co_await svc.take_send_slot(robot.item.id, Platform::Dingtalk, true));
  std::string url = "https://" + std::string(hosts::kDingtalkApi) + "/v1.0/oauth2/accessToken";
  json::value body = json::object{{"appKey", app->app_id}, {"appSecret", robot.app_secret}};
  Q_CO_TRY(reply, co_await post_json_with_retry(svc, std::move(url), std::move(body)));
  // Parsed before the status check, so an error answer can still supply its code and message.
  const json::value value = parse_body(reply.body);
  if (reply.status < 200 || reply.status > 299)
    co_return common::fail(friendly_platform_error(Platform::Dingtalk, value, "token"));
  auto token = string_member(value, "accessToken");
  if (!token) co_return common::fail(friendly_platform_error(Platform::Dingtalk, value, "token"));
  svc.cache_access_token(key, *token, expiry_after(svc, lifetime_s(value, "expireIn")));
  co_return *token;
}

common::Task<common::Result<std::string>> feishu_tenant_token(Service& svc, const RobotInputs& robot) {
  const auto& app = robot.item.app;
  if (!app) co_return common::fail("飞书机器人要填应用凭证才能发图");
  // Comes before the cache lookup, so an address that feishu_api_url refuses fails even when a
  // token is cached.
  Q_CO_TRY(url, feishu_api_url(robot.url, "/open-apis/auth/v3/tenant_access_token/internal"));
  const std::string key = "feishu:" + app->app_id;
  if (auto cached = svc.cached_token(key)) co_return *cached;
  Q_CO_CHECK(co_await svc.take_send_slot(robot.item.id, Platform::Feishu, false));
  json::value body = json::object{{"app_id", app->app_id}, {"app_secret", robot.app_secret}};
  Q_CO_TRY(reply, co_await post_json_with_retry(svc, std::move(url), std::move(body)));
  const json::value value = parse_body(reply.body);
  // A missing code is nullopt, which differs from 0, so a 200 answer without one is a failure too.
  if (reply.status < 200 || reply.status > 299 || integer_member(value, "code") != 0)
    co_return common::fail(friendly_platform_error(Platform::Feishu, value, "token"));
  auto token = string_member(value, "tenant_access_token");
  if (!token) co_return common::fail("App ID 或 App Secret 不对");
  svc.cache_access_token(key, *token, expiry_after(svc, lifetime_s(value, "expire")));
  co_return *token;
}

}  // namespace webhook
