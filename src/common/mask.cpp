/*
 * Runs a text through three masking passes, each taking the output of the one before. The two
 * passes written here share one scheme: find a marker, copy what precedes it, write a fixed
 * replacement, and go on after the secret's last byte.
 */
#include "common/mask.hpp"

#include "webhook/mask.hpp"

namespace common {
namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the Unicode white-space character (UTF-8) starting at `i`, or 0 when there is none.
size_t white_space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Gives 0 past the end of the text, so a sequence cut short matches none of the cases below and
  // no byte is read out of range.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;              // NEL, NBSP
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;                // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;                // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;                // U+3000
  return 0;
}

std::string mask_ai_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t hit = text.find("sk-", i);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(i, hit - i));
    // Starts at the marker itself, whose three bytes are all key characters, so `end` moves on by
    // at least 3 and the loop always advances. "id sk-ab1, ok" becomes "id sk-***, ok".
    size_t end = hit;
    while (end < text.size() && is_key_char(text[end])) ++end;
    out.append("sk-***");
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string mask_bearer_tokens(std::string_view text) {
  // The search runs on a lowered copy. Only single ASCII bytes change, so an offset found in it is
  // valid in `text` too, and the output keeps the original case: "Bearer abc next" gives "Bearer
  // *** next".
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t hit = lower.find("bearer ", i);
    if (hit == std::string::npos) break;
    size_t start = hit + 7;
    out.append(text.substr(i, start - i));
    size_t end = start;
    while (end < text.size() && white_space_at(text, end) == 0) ++end;
    out.append("***");
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  // The innermost call runs first: "Bearer sk-abc" becomes "Bearer sk-***", then "Bearer ***".
  return webhook::mask_webhook_secrets(mask_bearer_tokens(mask_ai_keys(text)));
}

}  // namespace common
