// The robots' platforms' answers: status and body as they come back. An answer is a success
// exactly when the platform's success field says so (checked here against the rule read
// independently), every text that leaves is masked, and the cut detail is the masked message,
// whole up to 80 characters or its first 80 followed by "…".
#include <boost/json.hpp>

#include <cmath>

#include "common/text.hpp"
#include "targets/common.hpp"
#include "webhook/mask.hpp"
#include "webhook/service.hpp"

namespace {

namespace json = boost::json;

bool holds_infinity(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array())
    for (const auto& e : v.get_array())
      if (holds_infinity(e)) return true;
  if (v.is_object())
    for (const auto& m : v.get_object())
      if (holds_infinity(m.value())) return true;
  return false;
}

// The body as JSON, null when it is none. A number too large for a double makes the program's
// reader refuse the text (see the json_text target), so it is none here too.
json::value body_value(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options po;
  po.max_depth = 512;
  json::value v = json::parse(body, ec, {}, po);
  if (ec || holds_infinity(v)) return nullptr;
  return v;
}

bool code_is_zero(const json::value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto* m = v.get_object().if_contains(key);
  return m && ((m->is_int64() && m->get_int64() == 0) || (m->is_uint64() && m->get_uint64() == 0));
}

bool expected_success(webhook::Platform platform, unsigned status, const json::value& v, std::string_view op) {
  if (status < 200 || status > 299) return false;
  if (platform == webhook::Platform::Dingtalk && op == "send" && v.is_object()) {
    const auto* key = v.get_object().if_contains("processQueryKey");
    if (key && key->is_string()) return true;
  }
  if (platform == webhook::Platform::Feishu) return code_is_zero(v, "code") || code_is_zero(v, "StatusCode");
  return code_is_zero(v, "errcode");
}

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// No AI key and no bearer token shows: every "sk-" and every "bearer " (any case) is followed by
// the mask, or by the end of a cut text.
bool masked_at(const std::string& text, size_t after) {
  return after >= text.size() || text[after] == '*' || text.compare(after, 3, "…") == 0;
}

void check_masked(const std::string& text) {
  for (size_t at = text.find("sk-"); at != std::string::npos; at = text.find("sk-", at + 1))
    FUZZ_CHECK(masked_at(text, at + 3));
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t at = lower.find("bearer "); at != std::string::npos; at = lower.find("bearer ", at + 1))
    FUZZ_CHECK(masked_at(text, at + 7));
}

}  // namespace

FUZZ_TARGET(robot_answer) {
  if (size < 2) return 0;
  unsigned status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body = fuzz::as_text(data + 2, size - 2);
  const json::value value = webhook::parse_body(body);
  const json::value oracle = body_value(body);
  for (auto platform : {webhook::Platform::Feishu, webhook::Platform::Dingtalk, webhook::Platform::Wecom}) {
    for (std::string_view op : {"send", "token", "upload", "text"}) {
      auto checked = webhook::check_platform_response(platform, status, body, op);
      FUZZ_CHECK(checked.has_value() == expected_success(platform, status, oracle, op));
      if (!checked) {
        FUZZ_CHECK(!checked.error().empty());
        check_masked(checked.error());
      }
      check_masked(webhook::friendly_platform_error(platform, value, op));
    }
    check_masked(webhook::platform_error_message(platform, value));
  }
  (void)webhook::integer_member(value, "errcode");
  (void)webhook::string_member(value, "msg");

  // The cut detail.
  const std::string cut = webhook::mask_and_cut_message(body);
  if (common::is_valid_utf8(body)) {
    const std::string masked = webhook::mask_webhook_secrets(body);
    if (chars(masked) <= 80) {
      FUZZ_CHECK(cut == masked);
    } else {
      FUZZ_CHECK(cut.ends_with("…") && chars(cut) == 81);
      FUZZ_CHECK(masked.starts_with(cut.substr(0, cut.size() - std::string_view("…").size())));
    }
  }
  return 0;
}
