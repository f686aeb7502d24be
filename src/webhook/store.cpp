/*
 * Reads and writes the list of robots as one JSON document in the data directory, and keeps their
 * secrets apart in the credential store. Loading runs from file to text to checked records, and
 * one bad record refuses the whole document. Saving replaces the whole list. Load and save do not
 * take store_lock() themselves, so code that loads, changes and saves must hold it throughout or
 * lose a change made in between. Secrets are tied to a robot only through entry names built from
 * its id.
 */
#include "webhook/store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>

#include "common/data_dir.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "docs/atomic.hpp"
#include "docs/fs_util.hpp"
#include "platform/credentials.hpp"
#include "relay/channels.hpp"

namespace webhook {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Words the value that was found for error texts, such as "invalid type: integer `5`, expected a
// string".
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string: return fmt::format("string \"{}\"", std::string_view(v.get_string()));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

std::string unexpected(const json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

using common::fail;
using common::Result;

Result<std::string> text_of(const json::value& v) {
  if (!v.is_string()) return fail(unexpected(v, "a string"));
  return std::string(v.get_string());
}

// A missing member and an explicit null both mean no value; any other type is an error and is not
// dropped silently.
Result<std::optional<std::string>> opt_text_of(const json::value* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  Q_TRY(s, text_of(*v));
  return std::optional<std::string>(std::move(s));
}

Result<bool> bool_of(const json::value& v) {
  if (!v.is_bool()) return fail(unexpected(v, "a boolean"));
  return v.get_bool();
}

// An integer may arrive in signed or unsigned form. 9223372036854775808 is one above the signed
// maximum and gets "invalid value", while 1.5 gets "invalid type".
Result<std::int64_t> i64_of(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", v.get_uint64()));
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return fail(unexpected(v, "i64"));
}

// Both integer forms are widened to one type, so a single range check covers them: 4294967295
// passes, while 4294967296 and -1 are refused. A floating-point 1.0 is refused as a wrong type.
Result<std::uint32_t> u32_of(const json::value& v) {
  std::optional<long double> n;
  if (v.is_int64()) n = static_cast<long double>(v.get_int64());
  if (v.is_uint64()) n = static_cast<long double>(v.get_uint64());
  if (!n) return fail(unexpected(v, "u32"));
  if (*n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value: {}, expected u32", describe(v)));
  return static_cast<std::uint32_t>(*n);
}

Result<Platform> platform_of(const json::value& v) {
  Q_TRY(s, text_of(v));
  auto p = platform_from_text(s);
  if (!p) return fail(fmt::format("unknown variant `{}`, expected one of `feishu`, `dingtalk`, `wecom`", s));
  return *p;
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string bad_length(size_t got, std::string_view what, std::string_view expected) {
  return fmt::format("invalid length {}, expected {} with {}", got, what, expected);
}

// Accepts an object, or an array by position: app id, robot code, conversation id. Trailing
// elements may be left out, so ["a"] is an application with only its id. Missing or null means the
// robot has no application.
Result<std::optional<WebhookApp>> app_of(const json::value* v) {
  if (!v || v->is_null()) return std::optional<WebhookApp>();
  WebhookApp app;
  if (v->is_array()) {
    const auto& a = v->get_array();
    if (a.empty() || a.size() > 3) return fail(bad_length(a.size(), "struct WebhookApp", "1 to 3 elements"));
    Q_TRY(id, text_of(a[0]));
    app.app_id = std::move(id);
    Q_TRY(code, opt_text_of(a.size() > 1 ? &a[1] : nullptr));
    Q_TRY(conv, opt_text_of(a.size() > 2 ? &a[2] : nullptr));
    app.robot_code = std::move(code);
    app.conversation_id = std::move(conv);
    return std::optional<WebhookApp>(std::move(app));
  }
  if (!v->is_object()) return fail(unexpected(*v, "struct WebhookApp"));
  const auto& o = v->get_object();
  const auto* id = o.if_contains("appId");
  if (!id) return fail(missing("appId"));
  Q_TRY(id_text, text_of(*id));
  app.app_id = std::move(id_text);
  Q_TRY(code, opt_text_of(o.if_contains("robotCode")));
  Q_TRY(conv, opt_text_of(o.if_contains("conversationId")));
  app.robot_code = std::move(code);
  app.conversation_id = std::move(conv);
  return std::optional<WebhookApp>(std::move(app));
}

Result<std::optional<LastTest>> opt_last_test_of(const json::value* v) {
  if (!v || v->is_null()) return std::optional<LastTest>();
  Q_TRY(t, last_test_from_json(*v));
  return std::optional<LastTest>(std::move(t));
}

// Absent values are written as null, which app_of and opt_text_of read back as absent.
json::value app_json(const std::optional<WebhookApp>& app) {
  if (!app) return nullptr;
  json::object o;
  o["appId"] = app->app_id;
  o["robotCode"] = app->robot_code ? json::value(*app->robot_code) : json::value(nullptr);
  o["conversationId"] = app->conversation_id ? json::value(*app->conversation_id) : json::value(nullptr);
  return o;
}

json::value last_test_json(const std::optional<LastTest>& t) {
  if (!t) return nullptr;
  json::object o;
  o["ok"] = t->ok;
  o["at"] = t->at;
  o["message"] = t->message;
  return o;
}

fs::path store_path(const fs::path& dir) { return dir / std::string(kStoreFile); }

std::string open_store_error(const std::string& detail) { return "无法打开系统凭据库: " + detail; }

}  // namespace

// These words are what store_text saves, so they must match platform_from_text: a word unknown
// there makes the whole store unreadable.
std::string_view platform_text(Platform p) {
  switch (p) {
    case Platform::Feishu: return "feishu";
    case Platform::Dingtalk: return "dingtalk";
    case Platform::Wecom: return "wecom";
  }
  return "wecom";
}

std::string_view platform_label(Platform p) {
  switch (p) {
    case Platform::Feishu: return "飞书";
    case Platform::Dingtalk: return "钉钉";
    case Platform::Wecom: return "企微";
  }
  return "企微";
}

// The match is exact, so "Feishu" with a capital is unknown.
std::optional<Platform> platform_from_text(std::string_view text) {
  if (text == "feishu") return Platform::Feishu;
  if (text == "dingtalk") return Platform::Dingtalk;
  if (text == "wecom") return Platform::Wecom;
  return std::nullopt;
}

// Takes an object or the array [ok, at, message]. Unlike the application's array, this one must be
// complete.
common::Result<LastTest> last_test_from_json(const json::value& v) {
  LastTest t;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != 3) return fail(bad_length(a.size(), "struct LastTest", "3 elements"));
    Q_TRY(ok, bool_of(a[0]));
    Q_TRY(at, i64_of(a[1]));
    Q_TRY(message, text_of(a[2]));
    return LastTest{ok, at, std::move(message)};
  }
  if (!v.is_object()) return fail(unexpected(v, "struct LastTest"));
  const auto& o = v.get_object();
  // Checked before the reads below, because at() throws on a missing key. It also means a missing
  // field is reported before a wrong type in another one.
  for (const char* key : {"ok", "at", "message"})
    if (!o.if_contains(key)) return fail(missing(key));
  Q_TRY(ok, bool_of(o.at("ok")));
  Q_TRY(at, i64_of(o.at("at")));
  Q_TRY(message, text_of(o.at("message")));
  return LastTest{ok, at, std::move(message)};
}

// Takes an object or an array in the order id, name, platform, keyword, creation time,
// application, last test. Only the last two may be left out of the array.
common::Result<WebhookItem> item_from_json(const json::value& v) {
  WebhookItem item;
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() < 5 || a.size() > 7) return fail(bad_length(a.size(), "struct WebhookItem", "5 to 7 elements"));
    Q_TRY(id, text_of(a[0]));
    Q_TRY(name, text_of(a[1]));
    Q_TRY(platform, platform_of(a[2]));
    Q_TRY(keyword, text_of(a[3]));
    Q_TRY(created, i64_of(a[4]));
    Q_TRY(app, app_of(a.size() > 5 ? &a[5] : nullptr));
    Q_TRY(last, opt_last_test_of(a.size() > 6 ? &a[6] : nullptr));
    return WebhookItem{std::move(id), std::move(name), platform, std::move(keyword), created, std::move(app), std::move(last)};
  }
  if (!v.is_object()) return fail(unexpected(v, "struct WebhookItem"));
  const auto& o = v.get_object();
  // "keyword" is not in this list: an object without it gets an empty one. If it is there it must
  // be a string, so null is refused.
  for (const char* key : {"id", "name", "platform", "createdAt"})
    if (!o.if_contains(key)) return fail(missing(key));
  Q_TRY(id, text_of(o.at("id")));
  Q_TRY(name, text_of(o.at("name")));
  Q_TRY(platform, platform_of(o.at("platform")));
  std::string keyword;
  if (const auto* k = o.if_contains("keyword")) {
    Q_TRY(kw, text_of(*k));
    keyword = std::move(kw);
  }
  Q_TRY(created, i64_of(o.at("createdAt")));
  Q_TRY(app, app_of(o.if_contains("app")));
  Q_TRY(last, opt_last_test_of(o.if_contains("lastTest")));
  return WebhookItem{std::move(id), std::move(name), platform, std::move(keyword), created, std::move(app), std::move(last)};
}

// Every failure carries the prefix "群机器人配置损坏", so the user can tell a damaged store from a file
// that could not be read. Duplicate keys are refused, because picking one of two values could lose
// the other at the next save.
common::Result<std::vector<WebhookItem>> store_from_text(std::string_view text) {
  auto parsed = common::parse_json_text(text, {.reject_duplicate_keys = true});
  if (!parsed) return fail("群机器人配置损坏: " + parsed.error());
  auto corrupt = [](const std::string& detail) { return fail("群机器人配置损坏: " + detail); };
  // Both point into `parsed`, which must stay alive until the records have been read.
  const json::value* version = nullptr;
  const json::value* items = nullptr;
  if (parsed->is_array()) {
    const auto& a = parsed->get_array();
    if (a.size() != 2) return corrupt(bad_length(a.size(), "struct WebhookStore", "2 elements"));
    version = &a[0];
    items = &a[1];
  } else if (parsed->is_object()) {
    const auto& o = parsed->get_object();
    version = o.if_contains("version");
    if (!version) return corrupt(missing("version"));
    items = o.if_contains("items");
    if (!items) return corrupt(missing("items"));
  } else {
    return corrupt(unexpected(*parsed, "struct WebhookStore"));
  }
  auto v = u32_of(*version);
  if (!v) return corrupt(v.error());
  if (!items->is_array()) return corrupt(unexpected(*items, "a sequence"));
  std::vector<WebhookItem> robots;
  for (const auto& entry : items->get_array()) {
    auto item = item_from_json(entry);
    // Skipping a bad record would return a shorter list, and the next save would then delete that
    // robot for good.
    if (!item) return corrupt(item.error());
    robots.push_back(std::move(*item));
  }
  // Comes after the records, so a document with both a bad record and an unknown version reports
  // the record. Versions 1 and 2 are read by the same rules.
  if (*v != 1 && *v != 2) return fail("群机器人配置损坏");
  return robots;
}

// Writes version 2 whatever version was read, so a version 1 store is upgraded by its next save.
// Member names must stay the ones item_from_json looks up.
std::string store_text(const std::vector<WebhookItem>& robots) {
  json::array items;
  for (const auto& r : robots) {
    json::object o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["platform"] = platform_text(r.platform);
    o["keyword"] = r.keyword;
    o["createdAt"] = r.created_at;
    o["app"] = app_json(r.app);
    o["lastTest"] = last_test_json(r.last_test);
    items.push_back(std::move(o));
  }
  json::object doc;
  doc["version"] = 2;
  doc["items"] = std::move(items);
  return common::to_document_text_in_order(doc);
}

common::Result<std::vector<WebhookItem>> load_webhook_store() {
  Q_TRY(dir, common::app_data_dir());
  const fs::path path = store_path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Only a file that is not there is an empty list: a store that exists but cannot be looked at
    // must not read as empty, or the next save would write every robot away.
    if (docs::is_not_found(err)) return std::vector<WebhookItem>();
    return fail("读取群机器人失败: " + docs::os_text(err));
  }
  auto text = docs::read_whole_file(path);
  if (!text) return fail("读取群机器人失败: " + text.error());
  // Checked before parsing, so broken bytes count as a read failure and not as a damaged
  // configuration.
  if (!common::is_valid_utf8(*text)) return fail("读取群机器人失败: stream did not contain valid UTF-8");
  return store_from_text(*text);
}

// `robots` must be the complete list, since whatever is not in it is gone from the file
// afterwards. The directory is created first, so the first save works on a fresh installation.
common::Status save_webhook_store(const std::vector<WebhookItem>& robots) {
  Q_TRY(dir, common::app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建数据目录: " + ec.message());
  auto written = docs::write_file_atomic(store_path(dir), store_text(robots));
  if (!written) return fail("写入群机器人失败: " + written.error());
  return {};
}

// A static inside a function is built on first use, so the lock is ready even for code that runs
// during static initialisation. It is not recursive: a holder that asks for it again blocks.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

// The three names are the only link between a robot and its stored secrets. With another format,
// secrets saved earlier would no longer be found.
std::string url_entry(std::string_view id) { return fmt::format("webhook:{}:url", id); }
std::string secret_entry(std::string_view id) { return fmt::format("webhook:{}:secret", id); }
std::string app_secret_entry(std::string_view id) { return fmt::format("webhook:{}:app_secret", id); }

// Fails only when the credential store cannot be opened. An entry that is absent or cannot be read
// gives an empty string, which RobotInputs also uses for no secret.
common::Result<std::string> read_webhook_secret(std::string_view entry) {
  auto store = platform::credential_store();
  if (auto opened = store->open(); !opened) return fail(open_store_error(opened.error()));
  auto value = store->get(platform::kCredentialService, entry);
  if (!value || !*value) return std::string();
  return std::move(**value);
}

// Unlike deleting and restoring, writing reports its failure, so the caller knows that the new
// secret was not kept.
common::Status write_webhook_secret(std::string_view entry, std::string_view value) {
  auto store = platform::credential_store();
  if (auto opened = store->open(); !opened) return fail(open_store_error(opened.error()));
  if (auto saved = store->set(platform::kCredentialService, entry, value); !saved)
    return fail("保存群机器人失败: " + saved.error());
  return {};
}

// Best effort: a store that does not open or a failed removal goes unreported, so callers cannot
// rely on the entry being gone.
void delete_webhook_secret(std::string_view entry) {
  auto store = platform::credential_store();
  if (!store->open()) return;
  (void)store->remove(platform::kCredentialService, entry);
}

// Keeps absent apart from empty, which read_webhook_secret does not. The result has the form
// restore_webhook_secret takes, so a caller can note the old value before a change and put it
// back.
std::optional<std::string> peek_webhook_secret(std::string_view entry) {
  auto store = platform::credential_store();
  if (!store->open()) return std::nullopt;
  auto value = store->get(platform::kCredentialService, entry);
  if (!value) return std::nullopt;
  return *value;
}

void restore_webhook_secret(std::string_view entry, const std::optional<std::string>& value) {
  auto store = platform::credential_store();
  if (!store->open()) return;
  // A value is written back even when it is empty; nullopt removes the entry, so one that did not
  // exist before does not stay behind.
  if (value) (void)store->set(platform::kCredentialService, entry, *value);
  else (void)store->remove(platform::kCredentialService, entry);
}

bool has_webhook_secret(std::string_view entry) { return relay::has_credential(entry); }

// Requires at least one character after the prefix, so "wh_" alone is refused. Letters, digits and
// "-" cannot be confused with the ":" that separates the parts of an entry name.
bool is_webhook_id(std::string_view text) {
  if (text.size() <= 3 || !text.starts_with("wh_")) return false;
  for (char c : text.substr(3)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_webhook_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failed: fall back to the C++ one rather than failing a save.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits: 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf in the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string id = "wh_";
  // Two digits per byte, with leading zeros, so the id is 35 characters long: the prefix of 3 and
  // 32 hex digits. is_webhook_id accepts the result.
  for (unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

bool is_blank(std::string_view s) { return common::trim_unicode_space(s).empty(); }

// WeCom needs no application, so it passes whatever the record holds. Feishu needs an app id and
// the secret; DingTalk also needs the robot code and the conversation id. The record does not hold
// the secret, so the caller says whether there is one.
bool has_app_credentials(const WebhookItem& robot, bool app_secret_present) {
  if (robot.platform == Platform::Wecom) return true;
  if (!robot.app || !app_secret_present || is_blank(robot.app->app_id)) return false;
  if (robot.platform == Platform::Feishu) return true;
  // A field of spaces counts as not filled in, the same as one that is absent.
  auto present = [](const std::optional<std::string>& s) { return s && !is_blank(*s); };
  return present(robot.app->robot_code) && present(robot.app->conversation_id);
}

}  // namespace webhook
