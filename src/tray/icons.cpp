#include "tray/icons.hpp"

#include <algorithm>
#include <cmath>

namespace tray {
namespace {

struct Rgb {
  double r, g, b;
};

// A rounded square in the brand colour with a white ring and tail (a "Q"), drawn with
// anti-aliased edges. The alert image is the same mark on red.
std::vector<std::uint8_t> draw(Rgb fill) {
  std::vector<std::uint8_t> px(kIconSize * kIconSize * 4, 0);
  const double n = kIconSize;
  const double radius = 7.0;
  auto coverage = [](double distance_inside) { return std::clamp(distance_inside + 0.5, 0.0, 1.0); };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // Signed distance to the rounded square (inside positive).
      const double qx = std::abs(cx - n / 2) - (n / 2 - 1 - radius);
      const double qy = std::abs(cy - n / 2) - (n / 2 - 1 - radius);
      const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
      const double square = coverage(-outside);
      // The ring of the Q and its tail.
      const double d = std::hypot(cx - 15.0, cy - 15.0);
      const double ring = coverage(2.2 - std::abs(d - 7.5));
      const double tx = cx - 21.0, ty = cy - 21.0;
      const double along = (tx + ty) / std::sqrt(2.0), across = (tx - ty) / std::sqrt(2.0);
      const double tail = std::min(coverage(2.0 - std::abs(across)), coverage(3.5 - std::abs(along)));
      const double white = std::max(ring, tail);
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(fill.r + (255 - fill.r) * white));
      p[1] = static_cast<std::uint8_t>(std::lround(fill.g + (255 - fill.g) * white));
      p[2] = static_cast<std::uint8_t>(std::lround(fill.b + (255 - fill.b) * white));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * square));
    }
  }
  return px;
}

}  // namespace

const std::vector<std::uint8_t>& icon_rgba(Image image) {
  static const std::vector<std::uint8_t> normal = draw({0, 122, 255});
  static const std::vector<std::uint8_t> alert = draw({255, 59, 48});
  return image == Image::Alert ? alert : normal;
}

}  // namespace tray
