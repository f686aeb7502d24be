#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace webhook {

enum class Platform { Feishu, Dingtalk, Wecom };

std::string_view platform_text(Platform p);        // "feishu", "dingtalk", "wecom"
std::string_view platform_label(Platform p);       // "飞书", "钉钉", "企微"
std::optional<Platform> platform_from_text(std::string_view text);  // exact texts only

// The non-secret part of a robot's enterprise application.
struct WebhookApp {
  std::string app_id;
  std::optional<std::string> robot_code;
  std::optional<std::string> conversation_id;
  bool operator==(const WebhookApp&) const = default;
};

struct LastTest {
  bool ok = false;
  std::int64_t at = 0;
  std::string message;
  bool operator==(const LastTest&) const = default;
};

// One robot of webhooks.json. Its three secrets live in the credential store only.
struct WebhookItem {
  std::string id;
  std::string name;
  Platform platform = Platform::Wecom;
  std::string keyword;
  std::int64_t created_at = 0;
  std::optional<WebhookApp> app;
  std::optional<LastTest> last_test;
  bool operator==(const WebhookItem&) const = default;
};

inline constexpr size_t kMaxRobots = 20;
inline constexpr size_t kMaxNameChars = 20;
inline constexpr std::string_view kStoreFile = "webhooks.json";

// Decoding of the stored records (objects or their positional arrays); the error is the reader's
// English description.
common::Result<WebhookItem> item_from_json(const boost::json::value& v);
common::Result<LastTest> last_test_from_json(const boost::json::value& v);
common::Result<std::vector<WebhookItem>> store_from_text(std::string_view text);
// The bytes written for a list of robots (version 2, every key, fixed member order).
std::string store_text(const std::vector<WebhookItem>& robots);

// webhooks.json of the data directory. A missing file is an empty list; any other failure to
// read it is an error ("读取群机器人失败: {}", "群机器人配置损坏: {}", "群机器人配置损坏").
common::Result<std::vector<WebhookItem>> load_webhook_store();
// Replaces webhooks.json whole and in one step (a crash mid-write leaves the old file).
common::Status save_webhook_store(const std::vector<WebhookItem>& robots);

// The one lock of every read-change-write of webhooks.json in this process (saves, deletes and the
// test runs' recording). Never held across a network request.
std::mutex& store_lock();

// Credential entries "webhook:{id}:url|secret|app_secret" under the service "quillomer".
std::string url_entry(std::string_view id);
std::string secret_entry(std::string_view id);
std::string app_secret_entry(std::string_view id);
// The stored value, untrimmed; "" when missing or unreadable; an error only when the store cannot
// be opened ("无法打开系统凭据库: {}").
common::Result<std::string> read_webhook_secret(std::string_view entry);
// Creates or replaces; "无法打开系统凭据库: {}" or "保存群机器人失败: {}".
common::Status write_webhook_secret(std::string_view entry, std::string_view value);
// Removes; every failure ignored.
void delete_webhook_secret(std::string_view entry);
// The entry as it is now (nothing when missing or unreadable), and putting such a state back:
// how a failed save undoes the entries it changed.
std::optional<std::string> peek_webhook_secret(std::string_view entry);
void restore_webhook_secret(std::string_view entry, const std::optional<std::string>& value);
// Whether the entry holds a value that is not blank.
bool has_webhook_secret(std::string_view entry);

// "wh_" and then only ASCII letters, digits and "-", longer than three characters.
bool is_webhook_id(std::string_view text);
// "wh_" + the 32 hex digits of a random version-4 UUID.
std::string new_webhook_id();

// Whether the robot's enterprise application can be used: WeCom always; Feishu with an app whose
// appId is present and an app secret; DingTalk additionally with robotCode and conversationId.
bool has_app_credentials(const WebhookItem& robot, bool app_secret_present);

bool is_blank(std::string_view s);

}  // namespace webhook
