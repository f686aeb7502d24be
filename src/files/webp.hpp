#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace files {

// The web view draws pictures but cannot encode WebP: it hands over a PNG, which is encoded here.
// `quality` is 1 to 100 (lossy WebP; the transparency is kept). The answer is the WebP file's bytes.
common::Result<std::string> png_to_webp(std::string_view png, int quality);

// Registers encode_webp {pngBase64, quality} -> the WebP file as Base64 (on the blocking pool).
void register_webp(bridge::CommandTable& table);

}  // namespace files
