#include "templates/market.hpp"

#include <glib.h>

#include "account/account_file.hpp"
#include "account/service.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace templates {

namespace json = boost::json;

namespace {

constexpr std::string_view kUnavailable = "模板服务暂时不可用";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_a_place(std::string_view text) {
  const std::string low = lower_ascii(text);
  for (std::string_view needle : {"http://", "https://", "127.0.0.1", "localhost", "error sending request"})
    if (low.find(needle) != std::string::npos) return true;
  return text.find("/templates/") != std::string_view::npos;
}

}  // namespace

std::string lossy_utf8(std::string_view body) {
  gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

common::Result<std::string> check_template_id(std::string_view id) {
  if (id.empty()) return common::fail("编号无效");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return common::fail("编号无效");
  }
  return std::string(id);
}

std::string template_network_error(const common::HttpError& error) {
  switch (error.kind) {
    case common::HttpError::Kind::Timeout: return "模板市场长时间没有响应";
    case common::HttpError::Kind::Connect: return "连不上模板市场";
    default: return "暂时连不上模板市场";
  }
}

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

common::Result<boost::json::value> template_request(const account::Context& ctx, std::string_view method,
                                                    std::string_view path, Session session) {
  const std::uint64_t now = ctx.clock().now().now_ms;
  common::HttpRequest request;
  request.method = std::string(method);
  request.url = market_address(ctx, path);
  request.timeout = ctx.config().market_timeout;
  Q_TRY(client, common::http_client());
  if (session == Session::Required) {
    Q_TRY(token, account::require_session_token(ctx, now));
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  auto answer = client->send(request);
  if (!answer) return common::fail(template_network_error(answer.error()));
  const std::string body = lossy_utf8(answer->body);
  if (answer->status < 200 || answer->status > 299)
    return common::fail(template_service_error(answer->status, body, kUnavailable));
  if (common::trim_unicode_space(body).empty()) return json::value(json::object());
  auto parsed = common::parse_json_text(body);
  if (!parsed) return common::fail("模板服务返回无法解析");
  return std::move(*parsed);
}

common::Result<boost::json::value> fetch_market_item(const account::Context& ctx, std::string_view id) {
  Q_TRY(checked, check_template_id(id));
  auto valid = account::touch_session(ctx, ctx.clock().now().now_ms);
  const bool with_session = valid && *valid;
  return template_request(ctx, "GET", "/templates/market/" + checked,
                          with_session ? Session::Required : Session::None);
}

common::Result<boost::json::value> template_session(const account::Context& ctx) {
  // With no token stored the answer is false whatever the time, so the trusted clock (which may
  // ask several web sites) is read only when there is a session to touch.
  Q_TRY(file, account::load_account_file(ctx, account::Token::Read));
  if (file.token().empty()) return json::value(json::object{{"ok", false}});
  Q_TRY(valid, account::touch_session(ctx, ctx.clock().now().now_ms));
  return json::value(json::object{{"ok", valid}});
}

namespace {

// A command whose only argument is a market id: checked before anything is sent.
bridge::Answer id_request(const bridge::Args& a, std::string_view method, std::string_view prefix,
                          std::string_view suffix, Session session) {
  Q_TRY(id, a.str("id"));
  Q_TRY(checked, check_template_id(id));
  return template_request(*account::context(), method, std::string(prefix) + checked + std::string(suffix), session);
}

}  // namespace

void register_commands(bridge::CommandTable& table) {
  table.add_async("template_session", [](const bridge::Args&) { return template_session(*account::context()); });
  table.add_async("template_market_list", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(cursor, a.opt_str("cursor"));
    Q_TRY(q, a.opt_str("q"));
    return template_request(*account::context(), "GET", market_list_path(cursor, q), Session::None);
  });
  table.add_async("template_market_get", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    return fetch_market_item(*account::context(), id);
  });
  table.add_async("template_market_like", [](const bridge::Args& a) {
    return id_request(a, "POST", "/templates/market/", "/like", Session::Required);
  });
  table.add_async("template_market_unlike", [](const bridge::Args& a) {
    return id_request(a, "DELETE", "/templates/market/", "/like", Session::Required);
  });
  table.add_async("template_market_installed", [](const bridge::Args& a) {
    return id_request(a, "POST", "/templates/market/", "/install", Session::None);
  });
  table.add_async("template_my_submissions", [](const bridge::Args&) {
    return template_request(*account::context(), "GET", "/templates/submissions", Session::Required);
  });
  table.add_async("template_withdraw", [](const bridge::Args& a) {
    return id_request(a, "POST", "/templates/submissions/", "/withdraw", Session::Required);
  });
  table.add_async("template_submit", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(pack, a.json("pack"));
    Q_TRY(files, a.record<std::vector<ExportFile>>("files", decode_export_files));
    Q_TRY(name, a.str("name"));
    Q_TRY(summary, a.str("summary"));
    return template_submit(*account::context(), pack, files, name, summary);
  });
  table.add_async("template_market_download", [](const bridge::Args& a) -> bridge::Answer {
    Q_TRY(id, a.str("id"));
    return template_market_download(*account::context(), id);
  });
}

}  // namespace templates
