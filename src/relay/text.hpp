#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace relay {

// The byte offset where each code point of `text` begins; an invalid byte counts as one code point.
std::vector<std::size_t> code_point_starts(std::string_view text);

// Whether anything can be examined at `path` (stat succeeds).
bool path_exists(const std::filesystem::path& path);

// The whole file as bytes; the error is the system's text ("Permission denied").
common::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Turns bytes into valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace relay
