#pragma once
#include <filesystem>

#include "common/result.hpp"

namespace common {

// The per-user data directory: $XDG_DATA_HOME (default ~/.local/share) joined with the bundle
// identifier. Created with its parents on every call.
Result<std::filesystem::path> app_data_dir();

// The folder the data directory lives in (the XDG data home), without creating anything.
Result<std::filesystem::path> data_home();

}  // namespace common
