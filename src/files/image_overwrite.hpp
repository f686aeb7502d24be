#pragma once
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace files {

// Replaces an existing PNG, JPEG or WEBP picture with new bytes of the same format: the bytes go
// to a hidden temporary file of their own beside it, are flushed to disk, and that file is
// renamed over the picture. Links, folders, read-only files and mismatched formats are refused.
common::Status image_overwrite(std::string_view path, std::string_view contents_base64);

// Registers image_overwrite (it runs on the blocking pool).
void register_image_overwrite(bridge::CommandTable& table);

}  // namespace files
