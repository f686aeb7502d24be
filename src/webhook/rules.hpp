#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "webhook/store.hpp"

namespace webhook {

// The platforms' official hosts: the one table behind the address rule, the Feishu open-API
// addresses and every request the robots make.
namespace hosts {
// Feishu's open platform and Lark's two; robot webhooks and the open API share a host.
inline constexpr std::string_view kFeishu[] = {"open.feishu.cn", "open.larksuite.com", "open.larkoffice.com"};
// DingTalk robot webhooks and media uploads.
inline constexpr std::string_view kDingtalkWebhook = "oapi.dingtalk.com";
// DingTalk's open API: access tokens and the enterprise robot.
inline constexpr std::string_view kDingtalkApi = "api.dingtalk.com";
// WeCom robot webhooks and their uploads.
inline constexpr std::string_view kWecom = "qyapi.weixin.qq.com";
}  // namespace hosts

inline constexpr std::string_view kNotOfficial = "这个地址不是飞书 / 钉钉 / 企微的官方机器人";

// The platform named by a text (trimmed, then exactly "feishu", "dingtalk" or "wecom");
// "群机器人配置无效" otherwise.
common::Result<Platform> parse_platform(std::string_view text);

// The application part of a robot form, as the settings send it.
struct WebhookAppDraft {
  std::string app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> robot_code;
  std::optional<std::string> conversation_id;
};

// appId trimmed; robotCode and conversationId trimmed, none when blank.
WebhookApp app_from_draft(const WebhookAppDraft& draft);

// Checks a robot address against the platform's rule and answers it as parsed (scheme and host in
// lower case, dot segments resolved): requests go to that form, never to the raw text. Errors:
// "请填写 Webhook", "Webhook 必须是 https", "这个地址不是飞书 / 钉钉 / 企微的官方机器人".
common::Result<std::string> validate_webhook_url(Platform platform, std::string_view address);

// "https://" + the Feishu host of the robot's address + path; "这个地址不是…" when the address does
// not parse or its host is no Feishu host.
common::Result<std::string> feishu_api_url(std::string_view webhook_address, std::string_view path);

// The value of the first query pair named `name`, form-decoded ("+" is a space); nothing when the
// address does not parse or has no such pair.
std::optional<std::string> query_value(std::string_view address, std::string_view name);

// Form decoding of one query piece: "+" becomes a space, "%XY" its byte; a malformed escape is
// kept as it is.
std::string form_decode(std::string_view s);

}  // namespace webhook
