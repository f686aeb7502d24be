#pragma once
// Helpers the targets share: the input as text, and a private temp folder per process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder made once per process under the system temp folder and removed at exit.
const std::filesystem::path& scratch_dir();

}  // namespace fuzz
