/*
 * Finds credentials by the text around them and puts "***" in their place. mask_webhook_secrets
 * runs a chain of passes, each on the output of the one before: runs after known keys, then the
 * hook path, then JSON string values, then "SEC" secrets. The passes share no state, and "*" is
 * not a token character, so a later pass does not widen a mask already set.
 */
#include "webhook/mask.hpp"

#include <functional>

namespace webhook {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// "&", "=" and quotes are left out, so a run ends at the next query pair: "key=ab1&x=2" becomes
// "key=***&x=2".
bool token_char(char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '+'; }
// The hyphen lets a whole UUID-shaped token count as one run.
bool hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Replaces the run of `accept` characters after every case-insensitive occurrence of `pattern`.
std::string mask_run_after(std::string_view text, std::string_view pattern, const std::function<bool(char)>& accept) {
  // lower changes single ASCII bytes, so hay keeps the length of text and a position in one is
  // valid in the other.
  const std::string hay = lowered(text);
  const std::string needle = lowered(pattern);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t hit = hay.find(needle, i);
    if (hit == std::string::npos) break;
    size_t start = hit + needle.size();
    size_t end = start;
    while (end < text.size() && accept(text[end])) ++end;
    out.append(text.substr(i, start - i));
    if (end > start) out.append("***");
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string mask_signing_secrets(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "SEC") == 0) {
      size_t end = i + 3;
      while (end < text.size() && alnum(text[end])) ++end;
      // Fewer than 8 characters after "SEC" are taken as ordinary text: "SECTION" has 4 and stays.
      if (end - (i + 3) >= 8) {
        out.append("SEC***");
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string mask_after_key(std::string_view text, std::string_view key) {
  return mask_run_after(text, key, token_char);
}

std::string mask_json_value(std::string_view text, std::string_view key) {
  const std::string pattern = "\"" + lowered(key) + "\":\"";
  const std::string hay = lowered(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t hit = hay.find(pattern, i);
    if (hit == std::string::npos) break;
    size_t start = hit + pattern.size();
    size_t quote = text.find('"', start);
    // A value without a closing quote is masked to the end of the text.
    size_t end = quote == std::string_view::npos ? text.size() : quote;
    out.append(text.substr(i, start - i));
    if (end > start) out.append("***");
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string mask_webhook_secrets(std::string_view text) {
  std::string s(text);
  for (std::string_view key : {"access_token=", "tenant_access_token", "x-acs-dingtalk-access-token",
                               "app_secret", "appSecret", "Bearer ", "key="}) {
    s = mask_after_key(s, key);
  }
  s = mask_run_after(s, "/hook/", hex_char);
  for (std::string_view key : {"appSecret", "app_secret", "tenant_access_token"}) s = mask_json_value(s, key);
  return mask_signing_secrets(s);
}

}  // namespace webhook
