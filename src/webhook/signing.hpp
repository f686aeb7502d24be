#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "webhook/service.hpp"
#include "webhook/store.hpp"

namespace webhook {

// A robot as the requests see it: the stored record and its three secrets (untrimmed, "" when
// none). `url` is the address as validate_webhook_url answered it, or "".
struct RobotInputs {
  WebhookItem item;
  std::string url;
  std::string secret;
  std::string app_secret;
};

// Unix seconds of the service's clock, in decimal.
std::string feishu_timestamp(Service& svc);
// Base64 of HMAC-SHA256 keyed with timestamp + "\n" + secret over an empty message.
std::string feishu_sign(std::string_view timestamp, std::string_view secret);
// Base64 of HMAC-SHA256 keyed with the secret over timestamp + "\n" + secret, with "+", "/" and
// "=" percent-encoded.
std::string dingtalk_sign(std::string_view timestamp_ms, std::string_view secret);
// The address with "timestamp" (Unix ms of the service's clock) and "sign" appended.
std::string dingtalk_signed_url(Service& svc, std::string_view url, std::string_view secret);

// Access tokens of the enterprise applications, cached per app id ("feishu:{}", "dingtalk:{}").
// A fetch takes one place in the robot's rate window; a cached token costs none.
// The robot lives until the task ends.
common::Task<common::Result<std::string>> feishu_tenant_token(Service& svc, const RobotInputs& robot);
common::Task<common::Result<std::string>> dingtalk_access_token(Service& svc, const RobotInputs& robot);

}  // namespace webhook
