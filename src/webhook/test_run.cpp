/*
 * Runs one test send for a webhook robot and reports it as a list of labelled steps.
 * robot_under_test first merges the form's draft with the saved robot and its stored secrets; if
 * that fails, the command answers with an error and no step exists. Otherwise test_webhook sends a
 * text or hands over to image_test, and both write into the same Steps object, so a later failure
 * is a failed step inside a normal answer. Recording comes last, after the network work, because
 * it takes the store's lock.
 */
#include "webhook/test_run.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "bridge/task.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"

namespace webhook {
namespace json = boost::json;
using common::fail;
using common::Result;

namespace {

// Also the label of failures found before anything is sent, such as a missing picture or a refused
// send slot.
constexpr std::string_view kToGroup = "发到群里";
constexpr std::string_view kToken = "获取凭证";
constexpr std::string_view kUpload = "上传图片";

// Gathers the steps in order plus one outcome text for the record. The result's ok starts false
// and is set in succeed() alone, so a run that stops early counts as failed.
class Steps {
 public:
  void pass(std::string_view label) { result_.steps.push_back({std::string(label), true, std::nullopt}); }
  // Adds a failed step; its message is the outcome.
  void failed(std::string_view label, std::string message) {
    // Copies the message before the next line moves it; in the other order the step would get a
    // moved-from string.
    result_.steps.push_back({std::string(label), false, message});
    outcome_ = std::move(message);
  }
  void succeed() {
    pass(kToGroup);
    result_.ok = true;
    outcome_ = "已发到群里";
  }
  const TestResult& result() const { return result_; }
  const std::string& outcome() const { return outcome_; }

 private:
  TestResult result_;
  std::string outcome_;
};

// Runs one step: on success it is passed (when labelled) and its value returned.
template <class T>
std::optional<T> step(Steps& steps, std::string_view label, Result<T> r) {
  // Only a failure is written to steps here; after a success the caller calls steps.pass itself.
  if (!r) {
    steps.failed(label, r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// The image test's steps; the last one's outcome is the test's.
common::Task<void> image_test(Service& svc, const RobotInputs& robot, const TestWebhookInput& input, Steps& steps) {
  const WebhookItem& item = robot.item;
  // failed() returns void, so co_return can record the step and leave the coroutine in one
  // statement.
  if (!input.image_path || is_blank(*input.image_path)) co_return steps.failed(kToGroup, "请提供测试图片");
  // Tested before the file is opened, so a robot that cannot send pictures costs neither a read
  // nor a request.
  if (!robot_can_send_images(robot)) {
    if (item.platform == Platform::Feishu) co_return steps.failed(kToGroup, "另有 1 张图片没发：飞书机器人要填应用凭证才能发图");
    co_return steps.failed(kToGroup, "另有 1 张图片没发：钉钉要配置企业机器人才能发图");
  }
  auto bytes = resolve_local_image(*input.image_path);
  if (!bytes) co_return steps.failed(kToGroup, "图片文件找不到了");
  const std::string name = upload_file_name(*input.image_path);
  common::Status sent;
  // Each branch leaves early on its own failures and otherwise sets sent, which is judged once
  // below the switch.
  switch (item.platform) {
    case Platform::Wecom: {
      if (auto rate = co_await svc.take_send_slot(item.id, item.platform, false); !rate)
        co_return steps.failed(kToGroup, rate.error());
      sent = co_await wecom_send_image(svc, robot.url, std::move(*bytes));
      break;
    }
    case Platform::Dingtalk: {
      // The token's value is dropped: the step just shows whether it can be had, and the later
      // calls take the robot instead. If the upload then fails, the answer holds a passed 获取凭证, a
      // failed 上传图片 and no third step.
      if (!step(steps, kToken, co_await dingtalk_access_token(svc, robot))) co_return;
      steps.pass(kToken);
      auto media = step(steps, kUpload, co_await dingtalk_upload_media(svc, robot, std::move(*bytes), name));
      if (!media) co_return;
      steps.pass(kUpload);
      // The slot is taken after the upload, so a failed token or upload uses none up.
      if (auto rate = co_await svc.take_send_slot(item.id, item.platform, true); !rate)
        co_return steps.failed(kToGroup, rate.error());
      sent = co_await dingtalk_robot_send_image(svc, robot, std::move(*media));
      break;
    }
    case Platform::Feishu: {
      if (!step(steps, kToken, co_await feishu_tenant_token(svc, robot))) co_return;
      steps.pass(kToken);
      auto key = step(steps, kUpload, co_await feishu_upload_image(svc, robot, std::move(*bytes), name));
      if (!key) co_return;
      steps.pass(kUpload);
      if (auto rate = co_await svc.take_send_slot(item.id, item.platform, false); !rate)
        co_return steps.failed(kToGroup, rate.error());
      sent = co_await feishu_send_image(svc, robot, std::move(*key));
      break;
    }
  }
  if (!sent) co_return steps.failed(kToGroup, sent.error());
  steps.succeed();
}

// Writes the outcome into the saved robot under the store's lock; a robot deleted meanwhile stays
// deleted, and every failure is silent.
void record_outcome(const std::string& id, bool ok, const std::string& message) {
  // Held from the load to the save, so a change made by another holder of the lock cannot be
  // overwritten with an older list.
  std::lock_guard lock(store_lock());
  auto robots = load_webhook_store();
  if (!robots) return;
  auto it = std::find_if(robots->begin(), robots->end(), [&](const WebhookItem& r) { return r.id == id; });
  if (it == robots->end()) return;
  // The stored message is masked and cut, while the steps in the answer keep the full text.
  it->last_test = LastTest{ok, common::now_ms(), mask_and_cut_message(message)};
  (void)save_webhook_store(*robots);
}

}  // namespace

Result<TestWebhookInput> test_input_from_json(const json::value& v) {
  if (!v.is_object()) return fail(bridge::unexpected_detail(v, "struct TestWebhookInput"));
  const auto& o = v.get_object();
  TestWebhookInput in;
  // The draft reader gets the same object, so the form's keys and the test's own keys lie side by
  // side at one level.
  Q_TRY(draft, draft_from_json(v));
  in.draft = std::move(draft);
  // A missing kind stays empty, which later means a text test. Unlike the keys below, an explicit
  // null is an error.
  if (const auto* k = o.if_contains("kind")) {
    if (!k->is_string()) return fail(bridge::unexpected_detail(*k, "a string"));
    in.kind = std::string(k->get_string());
  }
  for (auto [key, field] : {std::pair<const char*, std::optional<std::string>*>{"text", &in.text}, {"imagePath", &in.image_path}}) {
    const auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return fail(bridge::unexpected_detail(*f, "a string"));
    *field = std::string(f->get_string());
  }
  if (const auto* r = o.if_contains("record"); r && !r->is_null()) {
    if (!r->is_bool()) return fail(bridge::unexpected_detail(*r, "a boolean"));
    in.record = r->get_bool();
  }
  return in;
}

json::value test_result_json(const TestResult& r) {
  json::array steps;
  for (const auto& s : r.steps) {
    json::object o{{"label", s.label}, {"ok", s.ok}};
    // Passed steps carry no message, so their key is left out rather than written as null.
    if (s.message) o["message"] = *s.message;
    steps.push_back(std::move(o));
  }
  return json::object{{"ok", r.ok}, {"steps", std::move(steps)}};
}

namespace {

// The robot under test: the input's values, blanks filled from the saved robot of that id.
Result<RobotInputs> robot_under_test(const TestWebhookInput& input) {
  const WebhookDraft& d = input.draft;
  // A malformed id counts as no id: nothing is looked up and the robot is tested as "draft".
  const bool has_robot_id = d.id && is_webhook_id(*d.id);
  std::optional<WebhookItem> saved;
  if (has_robot_id) {
    Q_TRY(robots, load_webhook_store());
    auto it = std::find_if(robots.begin(), robots.end(), [&](const WebhookItem& r) { return r.id == *d.id; });
    // Copied, because the list ends with this block.
    if (it != robots.end()) saved = *it;
  }
  RobotInputs robot;
  WebhookItem& item = robot.item;
  if (!is_blank(d.platform)) {
    Q_TRY(p, parse_platform(d.platform));
    item.platform = p;
  } else if (saved) {
    item.platform = saved->platform;
  } else {
    return fail("群机器人配置无效");
  }
  item.id = has_robot_id ? *d.id : "draft";
  const std::string name(common::trim_unicode_space(d.name));
  // A blank name falls back to the saved one, but a keyword that is present wins even when empty,
  // so the form can test a cleared keyword.
  item.name = !name.empty() ? name : saved ? saved->name : "未命名";
  item.keyword = d.keyword ? *d.keyword : saved ? saved->keyword : "";

  std::string url = d.url ? std::string(common::trim_unicode_space(*d.url)) : std::string();
  if (url.empty() && saved) {
    Q_TRY(stored, read_webhook_secret(url_entry(saved->id)));
    url = std::move(stored);
  }
  if (d.secret && !is_blank(*d.secret)) {
    robot.secret = *d.secret;
  } else if (saved) {
    Q_TRY(stored, read_webhook_secret(secret_entry(saved->id)));
    robot.secret = std::move(stored);
  } else {
    robot.secret = d.secret.value_or("");
  }
  // d.app has three states: absent keeps the saved app, null drops it along with its stored
  // secret, and an object replaces it, though a blank app secret is still filled from the store.
  const bool app_null = d.app && !*d.app;
  if (!d.app) item.app = saved ? saved->app : std::nullopt;
  else if (*d.app) item.app = app_from_draft(**d.app);
  if (d.app && *d.app) robot.app_secret = (**d.app).app_secret.value_or("");
  if (is_blank(robot.app_secret) && !app_null && saved) {
    Q_TRY(stored, read_webhook_secret(app_secret_entry(saved->id)));
    robot.app_secret = std::move(stored);
  }
  item.created_at = saved ? saved->created_at : common::now_ms();

  // Must follow the app and app secret steps, since the check is given the finished robot. A
  // DingTalk robot that passes it may go without a URL.
  const bool enterprise = item.platform == Platform::Dingtalk && robot_can_send_images(robot);
  if (is_blank(url)) {
    if (!enterprise) return fail(has_robot_id ? "请先保存 Webhook" : "请填写 Webhook");
  } else {
    // A URL taken from the credential store goes through the same check as a typed one.
    Q_TRY(checked, validate_webhook_url(item.platform, url));
    robot.url = std::move(checked);
  }
  return robot;
}

}  // namespace

// Takes input by value so that it lives in the coroutine's frame; image_test holds references to
// it across suspensions.
common::Task<Result<TestResult>> test_webhook(Service& svc, TestWebhookInput input) {
  Q_CO_TRY(robot, robot_under_test(input));
  const WebhookItem& item = robot.item;
  Steps steps;
  // Any kind other than "image", once trimmed, runs the text test, which yields a single step.
  if (common::trim_unicode_space(input.kind) == "image") {
    co_await image_test(svc, robot, input, steps);
  } else {
    const std::string text = input.text && !is_blank(*input.text) ? *input.text : "Quillomer 测试消息";
    auto sent = co_await send_webhook_core(svc, robot, text, {}, {}, false);
    if (sent) steps.succeed();
    else steps.failed(kToGroup, sent.error());
  }

  // "draft" lacks the "wh_" prefix, so an unsaved robot is not recorded even when record is set.
  if (input.record && is_webhook_id(item.id)) record_outcome(item.id, steps.result().ok, steps.outcome());
  co_return steps.result();
}

namespace {

common::Task<bridge::Answer> test_answer(TestWebhookInput input) {
  Q_CO_TRY(result, co_await test_webhook(service(), std::move(input)));
  co_return test_result_json(result);
}

}  // namespace

void register_test_command(bridge::CommandTable& table) {
  table.add_async_raw("test_webhook", [](bridge::Args a, bridge::Reply reply) {
    auto input = a.record<TestWebhookInput>("input", test_input_from_json);
    // Unreadable input is answered at once, before any coroutine starts.
    if (!input) return reply(std::unexpected(input.error()));
    bridge::answer_with_task(test_answer(std::move(*input)), std::move(reply));
  });
}

}  // namespace webhook
