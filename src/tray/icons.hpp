#pragma once
#include <cstdint>
#include <vector>

#include "tray/tray.hpp"

namespace tray {

inline constexpr int kIconSize = 32;

// The built-in tray images: 32 × 32 pixels, 8-bit RGBA, rows top to bottom (4,096 bytes).
const std::vector<std::uint8_t>& icon_rgba(Image image);

}  // namespace tray
