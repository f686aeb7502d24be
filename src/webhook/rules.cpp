/*
 * Decides which robot addresses are accepted and takes values out of them. parse_address turns the
 * text into a normalised URL, and the address check, the Feishu API address and the query lookup
 * all start from it, so they judge the same form. Hosts are compared with the table in the header,
 * and query text is split on "&" first and decoded afterwards. Nothing is kept between calls.
 */
#include "webhook/rules.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"

namespace webhook {
namespace urls = boost::urls;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address parsed and normalised, or nothing when it is no absolute URL.
std::optional<urls::url> parse_address(std::string_view address) {
  auto parsed = urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  // Copies the parse result into a url that owns its text: normalising edits it, and it outlives
  // the argument.
  urls::url u(*parsed);
  // Scheme and host in lower case, dot segments resolved. The query is left exactly as written:
  // decoding "%2B" there would change what a form-encoded key means.
  u.normalize_scheme();
  u.normalize_authority();
  u.normalize_path();
  return u;
}

// The host as the rules compare it: lower case, percent escapes decoded.
std::string host_of(const urls::url& u) { return ascii_lower(std::string(u.encoded_host().decode())); }

bool is_feishu_host(std::string_view host) {
  for (auto h : hosts::kFeishu)
    if (host == h) return true;
  return false;
}

// The whole host must be equal, so a subdomain or a longer name that merely contains an official
// host is refused.
bool host_fits(Platform p, std::string_view host) {
  switch (p) {
    case Platform::Feishu: return is_feishu_host(host);
    case Platform::Dingtalk: return host == hosts::kDingtalkWebhook;
    case Platform::Wecom: return host == hosts::kWecom;
  }
  return false;
}

std::string_view marker(Platform p) {
  switch (p) {
    case Platform::Feishu: return "/open-apis/bot/v2/hook/";
    case Platform::Dingtalk: return "/robot/send";
    case Platform::Wecom: return "/cgi-bin/webhook/send";
  }
  return "";
}

// Calls `visit(name, value)` for every non-empty "&" piece of a query text, decoded; stops when
// it answers true.
template <class F>
bool any_pair(std::string_view query, F visit) {
  // Splitting comes before decoding, so a "%26" inside a value does not start a new pair. "a=1&&b"
  // visits ("a", "1") and ("b", ""): the empty piece is passed over and a piece without "=" has an
  // empty value. A trailing "&" leaves i equal to the size, where substr is still valid.
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    std::string_view piece = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (visit(name, value)) return true;
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<Platform> parse_platform(std::string_view text) {
  auto p = platform_from_text(common::trim_unicode_space(text));
  if (!p) return common::fail("群机器人配置无效");
  return *p;
}

// The draft's app_secret is not carried over: the caller has to deal with it separately.
WebhookApp app_from_draft(const WebhookAppDraft& draft) {
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    std::string t(common::trim_unicode_space(*s));
    if (t.empty()) return std::nullopt;
    return t;
  };
  return WebhookApp{std::string(common::trim_unicode_space(draft.app_id)), opt(draft.robot_code),
                    opt(draft.conversation_id)};
}

common::Result<std::string> validate_webhook_url(Platform platform, std::string_view address) {
  std::string_view trimmed = common::trim_unicode_space(address);
  if (trimmed.empty()) return common::fail("请填写 Webhook");
  auto u = parse_address(trimmed);
  if (!u) return common::fail(std::string(kNotOfficial));
  // The order of the checks picks the message: an http address on a foreign host hears about https
  // first.
  if (ascii_lower(u->scheme()) != "https") return common::fail("Webhook 必须是 https");
  if (!u->has_authority()) return common::fail(std::string(kNotOfficial));
  const std::string host = host_of(*u);
  const auto type = u->host_type();
  if (host.empty() || host == "localhost" || type == urls::host_type::ipv4 || type == urls::host_type::ipv6 ||
      type == urls::host_type::ipvfuture)
    return common::fail(std::string(kNotOfficial));
  if (!host_fits(platform, host)) return common::fail(std::string(kNotOfficial));
  // The path has its dot segments resolved by now, so "/robot/send/../x" counts as "/robot/x" and
  // fails.
  if (std::string(u->encoded_path()).find(marker(platform)) == std::string::npos)
    return common::fail(std::string(kNotOfficial));
  // Feishu is judged by host and path; the other two also need a non-blank credential in the
  // query.
  if (platform != Platform::Feishu) {
    const std::string_view wanted = platform == Platform::Dingtalk ? "access_token" : "key";
    const std::string query = u->has_query() ? std::string(u->encoded_query()) : std::string();
    bool found = any_pair(query, [&](const std::string& name, const std::string& value) {
      return name == wanted && !common::trim_unicode_space(value).empty();
    });
    if (!found) return common::fail(std::string(kNotOfficial));
  }
  return std::string(u->buffer());
}

common::Result<std::string> feishu_api_url(std::string_view webhook_address, std::string_view path) {
  auto u = parse_address(common::trim_unicode_space(webhook_address));
  if (!u || !u->has_authority()) return common::fail(std::string(kNotOfficial));
  const std::string host = host_of(*u);
  if (!is_feishu_host(host)) return common::fail(std::string(kNotOfficial));
  // Just the host is taken over; the scheme is fixed, and a port, path or query of the robot
  // address is dropped.
  return "https://" + host + std::string(path);
}

std::optional<std::string> query_value(std::string_view address, std::string_view name) {
  auto u = parse_address(common::trim_unicode_space(address));
  if (!u || !u->has_query()) return std::nullopt;
  std::optional<std::string> found;
  any_pair(std::string(u->encoded_query()), [&](const std::string& n, const std::string& value) {
    if (n != name) return false;
    // "name=" gives an empty string here, which differs from nothing for a missing pair.
    found = value;
    return true;
  });
  return found;
}

// "a%2Bb+c" becomes "a+b c": the "+" made from an escape is not read again as a space. An escape
// cut off at the end, as in "ab%2", is copied as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace webhook
