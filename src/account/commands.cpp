/*
 * Carries out the account commands of the bridge: binding an address by a mailed code, saving the
 * nickname, unbinding, and the avatar calls. With a service, a command sends JSON to it and only
 * then changes the account document; in local mode a fixed code binds the address without any
 * request. Each change is a load, edit and write under the context's file lock, done in a plain
 * function so that the lock is never held while a coroutine waits. Answers are built from the
 * account data just loaded or written, without the session token.
 */
#include "account/commands.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <glib.h>

#include <memory>

#include "account/device_hash.hpp"
#include "account/service.hpp"
#include "bridge/task.hpp"
#include "common/http.hpp"
#include "common/mask.hpp"
#include "common/text.hpp"

namespace account {
namespace json = boost::json;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool contains_unicode_space(std::string_view s) {
  // The GLib functions below may only walk valid UTF-8. Other text is tested byte by byte, where
  // 0x85 and 0xA0 count as spaces; the cast keeps such bytes from turning negative.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    for (char c : s)
      if (is_unicode_space(static_cast<unsigned char>(c))) return true;
    return false;
  }
  for (const char* p = s.data(); p < s.data() + s.size(); p = g_utf8_next_char(p))
    if (is_unicode_space(g_utf8_get_char(p))) return true;
  return false;
}

bool is_blank(std::string_view s) { return common::trim_unicode_space(s).empty(); }

std::string local_mode_wrong_code() { return "本地模式：验证码不对（固定为 482913）"; }

}  // namespace

std::string normalize_email(std::string_view email) {
  std::string_view trimmed = common::trim_unicode_space(email);
  if (!g_utf8_validate(trimmed.data(), static_cast<gssize>(trimmed.size()), nullptr)) return std::string(trimmed);
  gchar* lower = g_utf8_strdown(trimmed.data(), static_cast<gssize>(trimmed.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

bool is_valid_email(std::string_view email) {
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= email.size()) return false;
  if (email.find('.', at + 1) == std::string_view::npos) return false;
  return !contains_unicode_space(email);
}

json::value account_profile(const Config& config, const AccountFile& file) {
  json::object o;
  o["nickname"] = file.nickname;
  o["email"] = file.email;
  // Left out rather than sent as 0, so a reader of the profile sees the key only when a time is
  // known.
  if (file.email_verified_at != 0) o["emailVerifiedAt"] = file.email_verified_at;
  o["mode"] = is_local_mode(config) ? "local" : "remote";
  return o;
}

// Gives nullopt for a body that isn't a JSON object or whose "error" is missing, not a string or
// blank. The caller then puts its own general text in place.
std::optional<std::string> account_service_error(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* e = v.get_object().if_contains("error");
  if (!e || !e->is_string()) return std::nullopt;
  std::string_view text = common::trim_unicode_space(std::string_view(e->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// `path` and `body` are taken by value so that they live in the coroutine while it is suspended.
// `ctx` is a reference, and the caller must keep it alive until the task ends.
common::Task<common::Result<json::value>> account_post_json(const Context& ctx, std::string path, json::value body) {
  Q_CO_TRY(client, common::http_client());
  common::HttpRequest request;
  request.method = "POST";
  request.url = join_service_path(service_base(ctx.config()), path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::serialize(body);
  auto answer = co_await common::send_async(*client, request);
  // An answer whose body broke off counts as one with an empty body.
  const common::HttpResponse* got = common::received_answer(answer);
  if (!got) co_return common::fail(common::mask_secrets(common::describe_request_error(answer.error(), "账号服务")));
  if (got->status < 200 || got->status > 299)
    co_return common::fail(account_service_error(got->body).value_or("账号服务暂时不可用"));
  // An empty body isn't valid JSON, so it would fail the parse below. After a 2xx status it means
  // success with nothing to tell and becomes {}.
  if (common::trim_unicode_space(got->body).empty()) co_return json::object();
  json::error_code ec;
  json::value parsed = json::parse(got->body, ec);
  if (ec) co_return common::fail("账号服务返回无法解析");
  co_return parsed;
}

// Loads without Token::Read: the profile needs no token, so a credential store that can't be
// reached doesn't make this fail.
common::Result<json::value> account_get(const Context& ctx) {
  Q_TRY(file, load_account_file(ctx));
  return account_profile(ctx.config(), file);
}

common::Task<common::Result<json::value>> send_email_code(const Context& ctx, std::string email) {
  std::string address = normalize_email(email);
  if (!is_valid_email(address)) co_return common::fail("邮箱格式不对");
  // Without a service there is no mail to send: the fixed local code binds the address.
  if (is_local_mode(ctx.config())) co_return json::object{{"cooldownSec", 60}};
  json::value body = json::object{{"email", address}};
  // Only success or failure counts here. The body of the answer is dropped, and the 60 seconds
  // below are ours in both modes.
  Q_CO_CHECK(co_await account_post_json(ctx, "/auth/email/code", std::move(body)));
  co_return json::object{{"cooldownSec", 60}};
}

namespace {

// Binds the verified address (and the session the service gave) in account.json.
common::Result<json::value> bind_verified(const Context& ctx, const std::string& address, std::uint64_t verified_at,
                                          const json::value& answer) {
  // The document is loaded again under the lock, because the copy verify_email_code read is from
  // before the exchange and the account may have changed since.
  std::lock_guard g(ctx.file_lock());
  Q_TRY(file, load_account_file(ctx));
  // Null when the answer is valid JSON but no object, such as a list. Each lookup then finds
  // nothing and the address is bound without a session.
  const json::object* o = answer.if_object();
  auto get = [&](std::string_view key) -> const json::value* { return o ? o->if_contains(key) : nullptr; };
  // A nickname already chosen here stays; the service's one only fills a blank.
  if (is_blank(file.nickname)) {
    if (auto* n = get("nickname"); n && n->is_string() && !n->get_string().empty()) file.nickname = std::string(n->get_string());
  }
  file.email = address;
  file.email_verified_at = verified_at;
  auto* token = get("sessionToken");
  // Always set, to "" when the service gave no token. Writing then removes an earlier session's
  // token from the store, where nullopt would leave it for the newly bound address.
  file.session_token = token && token->is_string() ? std::string(token->get_string()) : std::string();
  auto* expires = get("sessionExpiresAt");
  // Cleared first, so that a missing, negative or fractional value leaves "no end known" and not
  // the end of the session before.
  file.session_expires_at = 0;
  if (expires && expires->is_uint64()) file.session_expires_at = expires->get_uint64();
  else if (expires && expires->is_int64() && expires->get_int64() >= 0)
    file.session_expires_at = static_cast<std::uint64_t>(expires->get_int64());
  Q_CHECK(write_account_file(ctx, file));
  return account_profile(ctx.config(), file);
}

// The address must be checked here since no service does it on this path. Both checks come before
// the lock, so a wrong code never touches the document.
common::Result<json::value> bind_local(const Context& ctx, const std::string& address, const std::string& code,
                                       std::uint64_t verified_at) {
  if (!is_valid_email(address)) return common::fail("邮箱格式不对");
  if (code != kLocalModeCode) return common::fail(local_mode_wrong_code());
  std::lock_guard g(ctx.file_lock());
  Q_TRY(file, load_account_file(ctx));
  file.email = address;
  file.email_verified_at = verified_at;
  file.session_token = std::string();  // local mode has no session
  file.session_expires_at = 0;
  Q_CHECK(write_account_file(ctx, file));
  return account_profile(ctx.config(), file);
}

// The load leaves session_token unset, so saving a name doesn't touch the token in the store. The
// lock is released on return, before save_nickname waits for the service.
common::Result<AccountFile> save_nickname_locally(const Context& ctx, const std::string& name) {
  std::lock_guard g(ctx.file_lock());
  Q_TRY(file, load_account_file(ctx));
  file.nickname = name;
  Q_CHECK(write_account_file(ctx, file));
  return file;
}

}  // namespace

common::Task<common::Result<json::value>> verify_email_code(const Context& ctx, std::string email, std::string code_text) {
  std::string address = normalize_email(email);
  std::string code(common::trim_unicode_space(code_text));
  // Taken before the code is sent, so the recorded time is slightly earlier than the service's
  // answer.
  const std::uint64_t verified_at = (co_await ctx.clock().now_async()).now_ms;
  if (is_local_mode(ctx.config())) co_return bind_local(ctx, address, code, verified_at);

  Q_CO_TRY(before, load_account_file(ctx));
  json::value body = json::object{{"email", address}, {"code", code}, {"deviceHash", device_hash(ctx.config())}};
  // A blank name is left out of the request; bind_verified may then take the one the service
  // knows.
  if (!is_blank(before.nickname)) body.as_object()["nickname"] = before.nickname;
  // A refused code or a failed request ends the command here, with the account document unchanged.
  Q_CO_TRY(answer, co_await account_post_json(ctx, "/auth/email/verify", std::move(body)));
  co_return bind_verified(ctx, address, verified_at, answer);
}

common::Task<common::Result<json::value>> save_nickname(const Context& ctx, std::string nickname) {
  // Trimmed first, so leading spaces don't use up the 20 characters. A name of spaces only becomes
  // "" and clears the nickname.
  std::string name(common::first_chars(common::trim_unicode_space(nickname), 20));
  // Saved here before the service is told. If this fails the command ends, and the service never
  // learns a name we don't hold.
  Q_CO_TRY(saved, save_nickname_locally(ctx, name));
  // The service learns the name only when a session is open; its answer never changes ours.
  std::string base = service_base(ctx.config());
  if (!base.empty()) {
    const std::uint64_t now = (co_await ctx.clock().now_async()).now_ms;
    // Having no valid session is no error for this command: the request is skipped and the local
    // save stands.
    auto token = require_session_token(ctx, now);
    auto client = common::http_client();
    if (token && client) {
      common::HttpRequest request;
      request.method = "PUT";
      request.url = join_service_path(base, "/auth/nickname");
      request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
      request.body = json::serialize(json::object{{"nickname", name}});
      (void)co_await common::send_async(**client, request);
    }
  }
  co_return account_profile(ctx.config(), saved);
}

// Works on this device alone, without a request to the service. The token is set to "" so that the
// write also removes the store entry; should that removal fail, load_account_file ignores what is
// left because no address is bound.
common::Result<json::value> unbind_email(const Context& ctx) {
  std::lock_guard g(ctx.file_lock());
  Q_TRY(file, load_account_file(ctx));
  file.email.clear();
  file.email_verified_at = 0;
  file.session_token = std::string();
  file.session_expires_at = 0;
  Q_CHECK(write_account_file(ctx, file));
  return account_profile(ctx.config(), file);
}

// The names and argument keys are what callers of the bridge use, so renaming one here breaks
// them. The three commands that may wait for the service are asynchronous, the others answer
// directly.
void register_commands(bridge::CommandTable& table) {
  table.add_sync("catalog_has_remote", {"account"},
                 [](const bridge::Args&) -> bridge::Answer { return json::value(!is_local_mode(context()->config())); });
  table.add_sync("account_get", {"account"}, [](const bridge::Args&) { return account_get(*context()); });
  table.add_async_raw("account_send_email_code", [](bridge::Args a, bridge::Reply reply) {
    auto email = a.str("email");
    // A raw command has to answer through `reply` itself. A missing argument is answered here and
    // the function left, so no task starts and `reply` is used once.
    if (!email) return reply(std::unexpected(email.error()));
    // The task holds only a reference to the context. This handle is therefore passed to
    // bridge::holding together with the task, since the lambda returns before the task is done.
    auto ctx = context();
    bridge::answer_with_task(bridge::holding(ctx, send_email_code(*ctx, std::move(*email))), std::move(reply));
  });
  table.add_async_raw("account_verify_email_code", [](bridge::Args a, bridge::Reply reply) {
    auto email = a.str("email");
    if (!email) return reply(std::unexpected(email.error()));
    auto code = a.str("code");
    if (!code) return reply(std::unexpected(code.error()));
    // Fetched only after both arguments have been read, so a bad call ends without starting any
    // account work.
    auto ctx = context();
    bridge::answer_with_task(bridge::holding(ctx, verify_email_code(*ctx, std::move(*email), std::move(*code))),
                             std::move(reply));
  });
  table.add_async_raw("account_save_nickname", [](bridge::Args a, bridge::Reply reply) {
    auto nickname = a.str("nickname");
    if (!nickname) return reply(std::unexpected(nickname.error()));
    auto ctx = context();
    bridge::answer_with_task(bridge::holding(ctx, save_nickname(*ctx, std::move(*nickname))), std::move(reply));
  });
  table.add_sync("account_unbind_email", {"account"}, [](const bridge::Args&) { return unbind_email(*context()); });
  table.add_sync("account_avatar_path", {"account"}, [](const bridge::Args&) { return avatar_path(); });
  table.add_sync("account_set_avatar", {"account"}, [](const bridge::Args& a) -> bridge::Answer {
    // Q_TRY returns the argument's error as the answer, so set_avatar only runs when the text is
    // there.
    Q_TRY(contents, a.str("contentsBase64"));
    return set_avatar(contents);
  });
  table.add_sync("account_clear_avatar", {"account"}, [](const bridge::Args&) { return clear_avatar(); });
}

}  // namespace account
