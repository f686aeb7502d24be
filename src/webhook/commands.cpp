/*
 * Lists, saves, deletes and sends through group robots on request of the bridge. A robot is kept
 * in two places: its record in the stored list, and its address, secret and app secret in separate
 * entries named from its id. Saving and deleting therefore work in a fixed order under the store
 * lock, so that a failed step does not leave the two places at odds. Incoming JSON is first read
 * into drafts or inputs, and the rules on their content are applied afterwards. Sending loads the
 * record and its secrets, checks them, and passes both with the message to the sending core.
 */
#include "webhook/commands.hpp"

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

constexpr std::string_view kNotSaved = "请先在「账号 › 群机器人」保存这个机器人";

// Reads a record given as an object (by key) or as an array (by position). `fields` names the keys
// in positional order; `at` hands out the value of one field (nullptr when absent).
class RecordReader {
 public:
  // Keeps a reference to `v`, so the value must outlive the reader. `min_len` applies to the array
  // form only.
  RecordReader(const json::value& v, std::string_view type, std::vector<std::string_view> fields, size_t min_len)
      : v_(v), type_(type), fields_(std::move(fields)), min_len_(min_len) {}

  // Must pass before at() is used, because at() treats whatever is not an object as an array. An
  // array may be shorter than `fields`, down to `min_len`; its missing tail then reads as absent
  // fields.
  common::Status check() const {
    if (v_.is_object()) return {};
    if (v_.is_array()) {
      size_t n = v_.get_array().size();
      if (n < min_len_ || n > fields_.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", n, type_, fields_.size()));
      return {};
    }
    return fail(bridge::unexpected_detail(v_, type_));
  }

  const json::value* at(std::string_view field) const {
    if (v_.is_object()) return v_.get_object().if_contains(field);
    auto pos = static_cast<size_t>(std::find(fields_.begin(), fields_.end(), field) - fields_.begin());
    const auto& a = v_.get_array();
    return pos < a.size() ? &a[pos] : nullptr;
  }

  Result<std::string> required_text(std::string_view field) const {
    const auto* f = at(field);
    if (!f) return fail(bridge::missing_field_detail(field));
    if (!f->is_string()) return fail(bridge::unexpected_detail(*f, "a string"));
    return std::string(f->get_string());
  }
  // Absent gives the default; null is refused (a text is expected).
  Result<std::string> text_or(std::string_view field, std::string fallback) const {
    const auto* f = at(field);
    if (!f) return fallback;
    if (!f->is_string()) return fail(bridge::unexpected_detail(*f, "a string"));
    return std::string(f->get_string());
  }
  Result<std::optional<std::string>> opt_text(std::string_view field) const {
    const auto* f = at(field);
    if (!f || f->is_null()) return std::optional<std::string>();
    if (!f->is_string()) return fail(bridge::unexpected_detail(*f, "a string"));
    return std::optional<std::string>(std::string(f->get_string()));
  }
  Result<std::optional<bool>> opt_bool(std::string_view field) const {
    const auto* f = at(field);
    if (!f || f->is_null()) return std::optional<bool>();
    if (!f->is_bool()) return fail(bridge::unexpected_detail(*f, "a boolean"));
    return std::optional<bool>(f->get_bool());
  }

 private:
  const json::value& v_;
  std::string type_;
  std::vector<std::string_view> fields_;
  size_t min_len_;
};

// Used for images and files alike. Absent or null is an empty list; one bad entry fails the whole
// list.
Result<std::vector<SendImage>> images_from_json(const json::value* v) {
  std::vector<SendImage> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return fail(bridge::unexpected_detail(*v, "a sequence"));
  for (const auto& entry : v->get_array()) {
    RecordReader r(entry, "struct SendImage", {"path", "compressed", "mimeType"}, 1);
    Q_CHECK(r.check());
    Q_TRY(path, r.required_text("path"));
    Q_TRY(compressed, r.opt_bool("compressed"));
    Q_TRY(mime, r.opt_text("mimeType"));
    out.push_back(SendImage{std::move(path), compressed.value_or(false), std::move(mime)});
  }
  return out;
}

json::value app_view(const WebhookApp& app) {
  json::object o;
  o["appId"] = app.app_id;
  if (app.robot_code) o["robotCode"] = *app.robot_code;
  if (app.conversation_id) o["conversationId"] = *app.conversation_id;
  return o;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_space(s)); }

// Credential changes of one save, made only after every check passed and undone when a later
// step fails.
class SecretChanges {
 public:
  common::Status set(const std::string& entry, std::string_view value) {
    // Remembered before the write, so undo() also covers an entry whose write failed.
    remember(entry);
    return write_webhook_secret(entry, value);
  }
  void remove(const std::string& entry) {
    remember(entry);
    delete_webhook_secret(entry);
  }
  void undo() {
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) restore_webhook_secret(it->first, it->second);
    before_.clear();
  }

 private:
  // Keeps the first value seen for an entry; a second change must not replace it with a value this
  // same save wrote.
  void remember(const std::string& entry) {
    for (const auto& [e, _] : before_)
      if (e == entry) return;
    before_.emplace_back(entry, peek_webhook_secret(entry));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

}  // namespace

Result<WebhookAppDraft> app_draft_from_json(const json::value& v) {
  RecordReader r(v, "struct WebhookAppDraft", {"appId", "appSecret", "robotCode", "conversationId"}, 1);
  Q_CHECK(r.check());
  WebhookAppDraft d;
  Q_TRY(app_id, r.required_text("appId"));
  Q_TRY(app_secret, r.opt_text("appSecret"));
  Q_TRY(robot_code, r.opt_text("robotCode"));
  Q_TRY(conversation_id, r.opt_text("conversationId"));
  return WebhookAppDraft{std::move(app_id), std::move(app_secret), std::move(robot_code), std::move(conversation_id)};
}

// With a minimum of 0 every field may be missing; an empty name or platform is left for
// save_webhook to judge. Null counts as missing for the fields read with opt_text, but is an error
// for name and platform.
Result<WebhookDraft> draft_from_json(const json::value& v) {
  RecordReader r(v, "struct WebhookDraft", {"id", "name", "platform", "url", "secret", "keyword", "app", "lastTest"}, 0);
  Q_CHECK(r.check());
  WebhookDraft d;
  Q_TRY(id, r.opt_text("id"));
  Q_TRY(name, r.text_or("name", ""));
  Q_TRY(platform, r.text_or("platform", ""));
  Q_TRY(url, r.opt_text("url"));
  Q_TRY(secret, r.opt_text("secret"));
  Q_TRY(keyword, r.opt_text("keyword"));
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = std::move(platform);
  d.url = std::move(url);
  d.secret = std::move(secret);
  d.keyword = std::move(keyword);
  if (const auto* app = r.at("app")) {
    if (app->is_null()) {
      // Outer set, inner empty: null asks for the app to be removed, while a missing key leaves
      // the outer empty and the saved app alone. Assigning std::nullopt here would turn the first
      // into the second.
      d.app = std::optional<WebhookAppDraft>();
    } else {
      Q_TRY(a, app_draft_from_json(*app));
      d.app = std::optional<WebhookAppDraft>(std::move(a));
    }
  }
  if (const auto* last = r.at("lastTest"); last && !last->is_null()) {
    Q_TRY(t, last_test_from_json(*last));
    d.last_test = std::move(t);
  }
  return d;
}

// Tells whether each secret entry is there, not what it holds. `app` and `lastTest` are left out
// when the robot has none.
json::value webhook_view(const WebhookItem& robot) {
  const bool has_app_secret = has_webhook_secret(app_secret_entry(robot.id));
  json::object o;
  o["id"] = robot.id;
  o["name"] = robot.name;
  o["platform"] = platform_text(robot.platform);
  o["keyword"] = robot.keyword;
  o["hasUrl"] = has_webhook_secret(url_entry(robot.id));
  o["hasSecret"] = has_webhook_secret(secret_entry(robot.id));
  o["hasAppSecret"] = has_app_secret;
  o["canSendImages"] = has_app_credentials(robot, has_app_secret);
  if (robot.app) o["app"] = app_view(*robot.app);
  if (robot.last_test) o["lastTest"] = json::object{{"ok", robot.last_test->ok}, {"at", robot.last_test->at}, {"message", robot.last_test->message}};
  return o;
}

Result<json::value> list_webhooks() {
  Q_TRY(robots, load_webhook_store());
  json::array items;
  for (const auto& r : robots) items.push_back(webhook_view(r));
  return json::object{{"items", std::move(items)}};
}

// Creates a robot when the draft has no id, otherwise edits the saved one. A blank address or
// secret means "keep what is stored", since webhook_view hands out flags instead of the values; a
// missing keyword, in contrast, becomes an empty one.
Result<json::value> save_webhook(const WebhookDraft& draft) {
  Q_TRY(platform, parse_platform(draft.platform));
  std::string name = trimmed(draft.name);
  if (name.empty()) return fail("请填写名称");
  name = std::string(common::first_chars(name, kMaxNameChars));
  const std::string keyword = draft.keyword ? trimmed(*draft.keyword) : std::string();

  // Held from the load to the write: two saves working on separate copies of the list would
  // otherwise lose one of the changes.
  std::lock_guard lock(store_lock());
  Q_TRY(robots, load_webhook_store());
  // Points into `robots`, so the vector must not grow while it is used; the push_back below runs
  // only when it is null.
  WebhookItem* existing = nullptr;
  std::string id;
  if (draft.id && !draft.id->empty()) {
    if (is_webhook_id(*draft.id)) {
      auto it = std::find_if(robots.begin(), robots.end(), [&](const WebhookItem& r) { return r.id == *draft.id; });
      if (it != robots.end()) existing = &*it;
    }
    // An id that is malformed or not in the list is refused, not turned into a new robot.
    if (!existing) return fail(std::string(kNotSaved));
    id = existing->id;
  } else {
    if (robots.size() >= kMaxRobots) return fail("群机器人最多 20 个");
    id = new_webhook_id();
  }

  // Every check runs on the values the robot would have, before any entry changes.
  std::optional<std::string> new_url;
  if (draft.url && !is_blank(*draft.url)) {
    Q_CHECK(validate_webhook_url(platform, *draft.url));
    new_url = trimmed(*draft.url);
  }
  std::optional<std::string> new_secret;
  if (draft.secret && !is_blank(*draft.secret)) new_secret = trimmed(*draft.secret);

  std::optional<WebhookApp> app = existing ? existing->app : std::nullopt;
  bool remove_app_secret = false;
  std::optional<std::string> new_app_secret;
  // No app in the draft keeps the saved one, null removes it with its secret, and an object
  // replaces it; a blank appSecret in that object keeps the stored secret.
  if (draft.app) {
    if (!*draft.app) {
      app.reset();
      remove_app_secret = true;
    } else {
      const WebhookAppDraft& a = **draft.app;
      if (a.app_secret && !is_blank(*a.app_secret)) new_app_secret = trimmed(*a.app_secret);
      app = app_from_draft(a);
    }
  }

  Q_TRY(stored_url, read_webhook_secret(url_entry(id)));
  Q_TRY(stored_app_secret, read_webhook_secret(app_secret_entry(id)));
  const std::string url = new_url ? *new_url : stored_url;
  const std::string app_secret = new_app_secret ? *new_app_secret : remove_app_secret ? std::string() : stored_app_secret;

  // The current time counts for a new robot only; an edit keeps its record's own value, because
  // `robot` is overwritten from `existing` below.
  WebhookItem robot{id, name, platform, keyword, common::now_ms(), app, draft.last_test};
  if (is_blank(url)) {
    if (!(platform == Platform::Dingtalk && has_app_credentials(robot, !is_blank(app_secret)))) return fail("请填写 Webhook");
  } else {
    // A kept address is checked again because the platform may have changed: one stored for the
    // old platform must also suit the new one.
    Q_CHECK(validate_webhook_url(platform, url));
  }

  SecretChanges changes;
  // Q_CHECK returns from the lambda, not from save_webhook, so a failed step comes back here and
  // undo() runs. Used directly in the function, it would leave the earlier entries changed.
  auto apply = [&]() -> common::Status {
    if (new_url) Q_CHECK(changes.set(url_entry(id), *new_url));
    if (new_secret) Q_CHECK(changes.set(secret_entry(id), *new_secret));
    if (remove_app_secret) changes.remove(app_secret_entry(id));
    if (new_app_secret) Q_CHECK(changes.set(app_secret_entry(id), *new_app_secret));
    return {};
  };
  if (auto applied = apply(); !applied) {
    changes.undo();
    return fail(applied.error());
  }

  if (existing) {
    existing->name = robot.name;
    existing->platform = robot.platform;
    existing->keyword = robot.keyword;
    existing->app = robot.app;
    if (draft.last_test) existing->last_test = draft.last_test;
    robot = *existing;
  } else {
    robots.push_back(robot);
  }
  // Secrets are written before the list, so a failed list write must put them back; otherwise the
  // old record would be left with the new address or secrets.
  if (auto saved = save_webhook_store(robots); !saved) {
    changes.undo();
    return fail(saved.error());
  }
  return webhook_view(robot);
}

common::Status delete_webhook(const std::string& id) {
  if (!is_webhook_id(id)) return fail("群机器人配置无效");
  std::lock_guard lock(store_lock());
  Q_TRY(robots, load_webhook_store());
  const size_t before = robots.size();
  std::erase_if(robots, [&](const WebhookItem& r) { return r.id == id; });
  if (robots.size() == before) return fail(std::string(kNotSaved));
  // The list goes first: when it cannot be written the robot stays, and so do its secrets.
  Q_CHECK(save_webhook_store(robots));
  delete_webhook_secret(url_entry(id));
  delete_webhook_secret(secret_entry(id));
  delete_webhook_secret(app_secret_entry(id));
  return {};
}

// The array form needs all five elements, as in ["id", null, null, null, null]; the object form
// needs only id. Missing or null text becomes empty, and mentionAll becomes false.
Result<SendWebhookInput> send_input_from_json(const json::value& v) {
  RecordReader r(v, "struct SendWebhookInput", {"id", "text", "images", "files", "mentionAll"}, 5);
  Q_CHECK(r.check());
  Q_TRY(id, r.required_text("id"));
  Q_TRY(text, r.opt_text("text"));
  Q_TRY(images, images_from_json(r.at("images")));
  Q_TRY(files, images_from_json(r.at("files")));
  Q_TRY(mention, r.opt_bool("mentionAll"));
  return SendWebhookInput{std::move(id), text.value_or(""), std::move(images), std::move(files), mention.value_or(false)};
}

namespace {

Result<RobotInputs> saved_robot(const SendWebhookInput& input) {
  if (!is_webhook_id(input.id)) return fail("群机器人配置无效");
  Q_TRY(robots, load_webhook_store());
  auto it = std::find_if(robots.begin(), robots.end(), [&](const WebhookItem& r) { return r.id == input.id; });
  if (it == robots.end()) return fail(std::string(kNotSaved));
  RobotInputs robot{*it, "", "", ""};
  Q_TRY(url, read_webhook_secret(url_entry(robot.item.id)));
  Q_TRY(secret, read_webhook_secret(secret_entry(robot.item.id)));
  Q_TRY(app_secret, read_webhook_secret(app_secret_entry(robot.item.id)));
  robot.secret = std::move(secret);
  robot.app_secret = std::move(app_secret);
  // Gets the record with both secrets already in place, so the moves above must stay before it.
  const bool enterprise = robot.item.platform == Platform::Dingtalk && robot_can_send_images(robot);
  // A Dingtalk robot that passes that test may go without an address; its url then stays empty.
  if (is_blank(url) && !enterprise) return fail("请先保存 Webhook");
  if (!is_blank(url)) {
    Q_TRY(checked, validate_webhook_url(robot.item.platform, url));
    robot.url = std::move(checked);
  }
  return robot;
}

// Takes the input by value: the coroutine owns it across the wait, after the command handler has
// returned.
common::Task<bridge::Answer> send_answer(SendWebhookInput input) {
  Q_CO_TRY(receipt, co_await send_webhook(service(), std::move(input)));
  co_return receipt_json(receipt);
}

}  // namespace

common::Task<Result<SendReceipt>> send_webhook(Service& svc, SendWebhookInput input) {
  // `input` must stay whole until saved_robot has read its id; the parts are moved out afterwards.
  // `robot` lives in this coroutine's frame, so it lasts until the core has finished.
  Q_CO_TRY(robot, saved_robot(input));
  co_return co_await send_webhook_core(svc, robot, std::move(input.text), std::move(input.images), std::move(input.files),
                                       input.mention_all);
}

void register_commands(bridge::CommandTable& table) {
  table.add_sync("list_webhooks", {"robots"}, [](const bridge::Args&) -> bridge::Answer { return list_webhooks(); });
  table.add_sync("save_webhook", {"robots"}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(draft, a.record<WebhookDraft>("input", draft_from_json));
    return save_webhook(draft);
  });
  table.add_sync("delete_webhook", {"robots"}, [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    Q_CHECK(delete_webhook(id));
    return json::value(nullptr);
  });
  table.add_async_raw("send_webhook", [](bridge::Args a, bridge::Reply reply) {
    auto input = a.record<SendWebhookInput>("input", send_input_from_json);
    // A bad input is answered at once and no task starts; otherwise the reply moves on with the
    // task, so each path uses it once.
    if (!input) return reply(std::unexpected(input.error()));
    bridge::answer_with_task(send_answer(std::move(*input)), std::move(reply));
  });
}

}  // namespace webhook
