#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Removes leading and trailing Unicode white space (UTF-8).
std::string_view trim_white(std::string_view text);

// The byte offset where each code point of `text` begins; an invalid byte counts as one code point.
std::vector<std::size_t> code_point_starts(std::string_view text);

// Turns bytes into valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace relay
