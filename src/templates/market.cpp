/*
 * Sends requests to the template service and registers the commands through which the page reaches
 * it. A command reads its arguments, replies at once when one is bad, and otherwise hands its
 * reply to a task. template_request adds the session token where asked, sends, and passes the
 * outcome to service_json, which gives either JSON or an error text for the user. Ids pass
 * check_template_id before they become part of a path, and error texts that would show a service
 * address are replaced.
 */
#include "templates/market.hpp"

#include <glib.h>

#include "account/account_file.hpp"
#include "account/service.hpp"
#include "bridge/task.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace templates {

namespace json = boost::json;

namespace {

// Used both as the fallback when a refusal carries no text and in place of a text that names an
// address.
constexpr std::string_view kUnavailable = "模板服务暂时不可用";

// Changes A to Z only, whatever the locale. The bytes of multi-byte UTF-8 characters lie outside
// that range, so Chinese text passes unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tells whether a text would show the user an address or a raw network error. "Error sending
// request" matches in any case, while "/templates/" is looked for exactly as written.
bool names_a_place(std::string_view text) {
  const std::string low = lower_ascii(text);
  for (std::string_view needle : {"http://", "https://", "127.0.0.1", "localhost", "error sending request"})
    if (low.find(needle) != std::string::npos) return true;
  return text.find("/templates/") != std::string_view::npos;
}

}  // namespace

std::string lossy_utf8(std::string_view body) {
  // GLib returns a new string with invalid bytes replaced by U+FFFD, to be released with g_free
  // once copied. A stray byte then costs a character instead of making the whole body invalid
  // UTF-8.
  gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The allowed characters are what lets an id go unescaped into a URL path and serve as a folder
// name: "cat-01_b" passes, while "a/b", "..", "a%2F" and an empty id are refused. Widening the set
// affects both uses.
common::Result<std::string> check_template_id(std::string_view id) {
  if (id.empty()) return common::fail("编号无效");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return common::fail("编号无效");
  }
  return std::string(id);
}

// Answers fixed sentences by kind; the error's own text is left out, as it could name the address.
std::string template_network_error(const common::HttpError& error) {
  switch (error.kind) {
    case common::HttpError::Kind::Timeout: return "模板市场长时间没有响应";
    case common::HttpError::Kind::Connect: return "连不上模板市场";
    default: return "暂时连不上模板市场";
  }
}

// The service's own "error" text comes first, even for a 401, unless it is blank or names an
// address. Without one, 401 asks for the email to be verified again and other statuses give the
// fallback. So 401 with {"error":" "} gives the email message, and 500 with an HTML page gives the
// fallback.
std::string template_service_error(long status, std::string_view body, std::string_view fallback) {
  auto parsed = common::parse_json_text(body);
  if (parsed && parsed->is_object()) {
    if (const auto* e = parsed->get_object().if_contains("error"); e && e->is_string()) {
      std::string text(common::trim_unicode_space(std::string_view(e->get_string())));
      if (!text.empty()) return names_a_place(text) ? std::string(kUnavailable) : text;
    }
  }
  if (status == 401) return "请重新验证邮箱";
  return std::string(fallback);
}

// Blank values are left out rather than sent empty. Cursor "abc" with q " cat " gives
// "/templates/market?cursor=abc&q=cat"; with neither, the path has no question mark.
std::string market_list_path(const std::optional<std::string>& cursor, const std::optional<std::string>& q) {
  std::string query;
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view v = common::trim_unicode_space(*value);
    if (v.empty()) return;
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += common::percent_encode(v);
  };
  add("cursor", cursor);
  add("q", q);
  return query.empty() ? std::string("/templates/market") : "/templates/market?" + query;
}

std::string market_address(const account::Context& ctx, std::string_view path) {
  return account::join_service_path(account::service_base(ctx.config()), path);
}

// The status is judged before the body is parsed, so a refusal with an unreadable body still gives
// `refused` or the 401 text, not a parse error. `refused` is only the last resort of
// template_service_error.
common::Result<json::value> service_json(const common::HttpResult& answer, std::string_view refused,
                                         bool blank_is_empty) {
  // An answer whose body broke off counts as one with an empty body.
  const common::HttpResponse* got = common::received_answer(answer);
  if (!got) return common::fail(template_network_error(answer.error()));
  const std::string body = lossy_utf8(got->body);
  const long status = got->status;
  if (status < 200 || status > 299) return common::fail(template_service_error(status, body, refused));
  // Lets a success without content, or with white space alone, count as {}. When the flag is off,
  // such a body goes to the parser and is reported as unreadable.
  if (blank_is_empty && common::trim_unicode_space(body).empty()) return json::value(json::object());
  auto parsed = common::parse_json_text(body);
  if (!parsed) return common::fail("模板服务返回无法解析");
  return std::move(*parsed);
}

// `ctx` and the strings are taken by value because the coroutine uses them after its waits. `path`
// goes into the address as given, so callers must have checked or encoded its parts.
common::Task<common::Result<boost::json::value>> template_request(ContextPtr ctx, std::string method, std::string path,
                                                                  Session session) {
  const std::uint64_t now = (co_await ctx->clock().now_async()).now_ms;
  common::HttpRequest request;
  request.method = std::move(method);
  request.url = market_address(*ctx, path);
  request.timeout = ctx->config().market_timeout;
  auto client = common::http_client();
  if (!client) co_return std::unexpected(client.error());
  // A required session that yields no token ends here with that error, before anything is sent.
  if (session == Session::Required) {
    auto token = account::require_session_token(*ctx, now);
    if (!token) co_return std::unexpected(token.error());
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  auto answer = co_await common::send_async(**client, request);
  co_return service_json(answer, kUnavailable, true);
}

// Reading an item works without signing in. If the session is invalid, or touching it fails, the
// request goes out without a token and the failure is not reported.
common::Task<common::Result<boost::json::value>> fetch_market_item(ContextPtr ctx, std::string id) {
  auto checked = check_template_id(id);
  if (!checked) co_return std::unexpected(checked.error());
  const std::uint64_t now = (co_await ctx->clock().now_async()).now_ms;
  auto valid = co_await account::touch_session_async(*ctx, now);
  const bool with_session = valid && *valid;
  co_return co_await template_request(ctx, "GET", "/templates/market/" + *checked,
                                      with_session ? Session::Required : Session::None);
}

// Keeps "not signed in" apart from "could not tell": a missing token or an invalid session answers
// {"ok": false}, while an unreadable account file or a failed touch is an error.
common::Task<common::Result<boost::json::value>> template_session(ContextPtr ctx) {
  // With no token stored the answer is false whatever the time, so the trusted clock (which may
  // ask several web sites) is read only when there is a session to touch.
  auto file = account::load_account_file(*ctx, account::Token::Read);
  if (!file) co_return std::unexpected(file.error());
  if (file->token().empty()) co_return json::value(json::object{{"ok", false}});
  const std::uint64_t now = (co_await ctx->clock().now_async()).now_ms;
  auto valid = co_await account::touch_session_async(*ctx, now);
  if (!valid) co_return std::unexpected(valid.error());
  co_return json::value(json::object{{"ok", *valid}});
}

namespace {

// A command whose only argument is a market id: checked before anything is sent.
void add_id_request(bridge::CommandTable& table, std::string name, std::string_view method, std::string_view prefix,
                    std::string_view suffix, Session session) {
  // The lambda keeps the string_view parameters as views, so they must refer to text that outlives
  // the table; the callers pass literals. They are copied into strings for the task, which can run
  // on after the handler returns. With id "cat1", template_market_like sends POST to
  // /templates/market/cat1/like.
  table.add_async_raw(std::move(name), [=](bridge::Args a, bridge::Reply reply) {
    auto id = a.str("id");
    if (!id) return reply(std::unexpected(id.error()));
    auto checked = check_template_id(*id);
    if (!checked) return reply(std::unexpected(checked.error()));
    bridge::answer_with_task(template_request(account::context(), std::string(method),
                                              std::string(prefix) + *checked + std::string(suffix), session),
                             std::move(reply));
  });
}

}  // namespace

// Each handler must use its reply once: either it answers an argument error and returns, or it
// moves the reply into answer_with_task. The Session given at registration decides whether the
// user has to be signed in.
void register_commands(bridge::CommandTable& table) {
  table.add_async_raw("template_session", [](bridge::Args, bridge::Reply reply) {
    bridge::answer_with_task(template_session(account::context()), std::move(reply));
  });
  table.add_async_raw("template_market_list", [](bridge::Args a, bridge::Reply reply) {
    auto cursor = a.opt_str("cursor");
    // Two layers: the outer result fails when the argument is unusable, and the optional inside it
    // is empty when the argument was not given, which market_list_path accepts.
    if (!cursor) return reply(std::unexpected(cursor.error()));
    auto q = a.opt_str("q");
    if (!q) return reply(std::unexpected(q.error()));
    bridge::answer_with_task(template_request(account::context(), "GET", market_list_path(*cursor, *q), Session::None),
                             std::move(reply));
  });
  table.add_async_raw("template_market_get", [](bridge::Args a, bridge::Reply reply) {
    auto id = a.str("id");
    if (!id) return reply(std::unexpected(id.error()));
    // The id is not checked here because fetch_market_item does so before it sends anything.
    bridge::answer_with_task(fetch_market_item(account::context(), std::move(*id)), std::move(reply));
  });
  add_id_request(table, "template_market_like", "POST", "/templates/market/", "/like", Session::Required);
  // Shares the path of template_market_like; the method alone tells the two apart.
  add_id_request(table, "template_market_unlike", "DELETE", "/templates/market/", "/like", Session::Required);
  add_id_request(table, "template_market_installed", "POST", "/templates/market/", "/install", Session::None);
  table.add_async_raw("template_my_submissions", [](bridge::Args, bridge::Reply reply) {
    bridge::answer_with_task(template_request(account::context(), "GET", "/templates/submissions", Session::Required),
                             std::move(reply));
  });
  add_id_request(table, "template_withdraw", "POST", "/templates/submissions/", "/withdraw", Session::Required);
  table.add_async_raw("template_submit", [](bridge::Args a, bridge::Reply reply) {
    // The lambda gives Q_TRY a function to return from: the first bad argument ends the reading,
    // and its error is then passed to `reply`. Capturing by reference is sound because it is
    // called before the handler returns.
    auto read = [&]() -> common::Result<SubmitRequest> {
      Q_TRY(pack, a.json("pack"));
      Q_TRY(files, a.record<std::vector<ExportFile>>("files", decode_export_files));
      Q_TRY(name, a.str("name"));
      Q_TRY(summary, a.str("summary"));
      return SubmitRequest{std::move(pack), std::move(files), std::move(name), std::move(summary)};
    };
    auto request = read();
    if (!request) return reply(std::unexpected(request.error()));
    bridge::answer_with_task(template_submit(account::context(), std::move(*request)), std::move(reply));
  });
  table.add_async_raw("template_market_download", [](bridge::Args a, bridge::Reply reply) {
    auto id = a.str("id");
    if (!id) return reply(std::unexpected(id.error()));
    // As with template_market_get, the task checks the id itself, before it becomes part of a
    // request path or a folder name.
    bridge::answer_with_task(template_market_download(account::context(), std::move(*id)), std::move(reply));
  });
}

}  // namespace templates
