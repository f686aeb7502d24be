#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "bridge/command.hpp"
#include "common/result.hpp"
#include "webhook/rules.hpp"
#include "webhook/send.hpp"
#include "webhook/store.hpp"

namespace webhook {

// The robot form as the settings send it (save_webhook's `input`; the test run takes the same keys).
struct WebhookDraft {
  std::optional<std::string> id;
  std::string name;
  std::string platform;
  std::optional<std::string> url;
  std::optional<std::string> secret;
  std::optional<std::string> keyword;
  // Absent: leave the app as stored; null: remove it and its secret; a value: set it.
  std::optional<std::optional<WebhookAppDraft>> app;
  std::optional<LastTest> last_test;
};

common::Result<WebhookDraft> draft_from_json(const boost::json::value& v);
common::Result<WebhookAppDraft> app_draft_from_json(const boost::json::value& v);

// The public view of a robot: presence flags instead of secrets.
boost::json::value webhook_view(const WebhookItem& robot);

common::Result<boost::json::value> list_webhooks();
common::Result<boost::json::value> save_webhook(const WebhookDraft& draft);
common::Status delete_webhook(const std::string& id);

struct SendWebhookInput {
  std::string id;
  std::string text;
  std::vector<SendImage> images;
  std::vector<SendImage> files;
  bool mention_all = false;
};
common::Result<SendWebhookInput> send_input_from_json(const boost::json::value& v);
common::Task<common::Result<SendReceipt>> send_webhook(Service& svc, SendWebhookInput input);

// list_webhooks, save_webhook, delete_webhook (sync) and send_webhook (async). test_webhook, which
// reads the robot form declared here, registers itself (test_run.hpp).
void register_commands(bridge::CommandTable& table);

}  // namespace webhook
