/*
 * Works on UTF-8 text byte by byte, without a locale and without shared state. Trimming decodes
 * characters from both ends and compares them with a white-space table, while validation has its
 * own, stricter decoding loop. The functions that shorten a text return views into the caller's
 * bytes, so those bytes must outlive the result.
 */
#include "common/text.hpp"

#include <cstdint>

namespace common {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character starting at s[i]; its length goes to `len`. Invalid input gives
// U+FFFD (never white space) with length 1.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte; each following byte adds six more. For E3 80 80, n is
  // 3 and the mask 0x0F, so cp goes 0x3, 0xC0, 0x3000.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    if (!is_space(decode_at(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    size_t len = 0;
    char32_t cp = decode_at(s, begin, len);
    // The decoded character must end exactly at `end`. Stray or broken bytes fail this test or
    // decode to U+FFFD, and trimming stops there.
    if (begin + len != end || !is_space(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, below the 0x80
    // required for two bytes, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string_view first_chars(std::string_view s, size_t limit) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops only at the first byte of the next character, so the last one counted keeps its
      // continuation bytes. With limit 2, "aéb" is cut at offset 3.
      if (count == limit) break;
      ++count;
    }
    ++i;
  }
  return s.substr(0, i);
}

std::string percent_encode(std::string_view text, bool keep_tilde) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte above 0x7F still gives table indexes from 0 to 15: "é" (C3 A9)
  // becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || (c == '~' && keep_tilde);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace common
