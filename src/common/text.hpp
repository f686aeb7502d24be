#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `s` without leading and trailing Unicode white space (the White_Space property: ASCII blanks and
// controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view s);

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string_view first_chars(std::string_view s, size_t limit);

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Percent-encoding for a URL's query or path: ASCII letters, digits, "-", "." and "_" (and "~"
// unless `keep_tilde` is false) stay; every other byte of the UTF-8 text becomes %XX, upper case.
std::string percent_encode(std::string_view text, bool keep_tilde = true);

// A copy with A-Z turned to a-z and every other byte kept (fingerprints, ids).
std::string lower_ascii(std::string s);

}  // namespace common
