#pragma once
// Helpers the targets share: the input as text, and a private temp folder per process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder made once per process under the system temp folder and removed at exit.
const std::filesystem::path& scratch_dir();

// The data directory follows XDG_DATA_HOME: points it at `home` while the object lives.
class DataHomeHere {
 public:
  explicit DataHomeHere(const std::filesystem::path& home);
  ~DataHomeHere();
  DataHomeHere(const DataHomeHere&) = delete;
  DataHomeHere& operator=(const DataHomeHere&) = delete;

 private:
  std::optional<std::string> old_;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace fuzz
