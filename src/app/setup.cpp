/*
 * Holds the start-up steps, the answer to a second launch and the drawing of the window icon.
 * start() registers setup_app() and on_second_instance() with the shell builder as callbacks. The
 * icon needs no image file: window_icon() measures each pixel centre against a few rounded squares
 * and blends their colours by coverage.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <cmath>

#include "migrate/migrate.hpp"
#include "templates/market.hpp"
#include "tray/tray.hpp"

namespace app {

void setup_app(AppHandle& app) {
  migrate::migrate_data_dir();
  templates::remove_staging_left_behind();
  apply_window_icon(app);
  tray::setup();
}

void apply_window_icon(AppHandle& app) {
  if (ShellWindow* w = app.window("main")) (void)w->set_icon(window_icon());
}

void on_second_instance(AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
  ShellWindow* w = app.window("main");
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

namespace {

// Signed distance from (x, y) to a rounded rectangle centred at (cx, cy).
double rounded_rect_distance(double x, double y, double cx, double cy, double half, double radius) {
  // Negative inside, zero on the edge, positive outside. With half 68 and radius 28, a point 68 to
  // the right of the centre has qx 28 and qy -40, so outside is 28, inside is 0 and the distance
  // is 0.
  double qx = std::abs(x - cx) - (half - radius);
  double qy = std::abs(y - cy) - (half - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  double inside = std::min(std::max(qx, qy), 0.0);
  return outside + inside - radius;
}

struct Shape {
  double cx, cy, half, radius;
  std::uint8_t r, g, b;
};

}  // namespace

RgbaImage window_icon() {
  constexpr int kSize = 512;
  RgbaImage img{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  const Shape shapes[] = {
      {256, 256, 240, 104, 0xF2, 0xF2, 0xF7},  // plate
      {176, 176, 68, 28, 0xFF, 0x3B, 0x30},
      {336, 176, 68, 28, 0x00, 0x7A, 0xFF},
      {336, 336, 68, 28, 0xFF, 0x95, 0x00},
      {176, 336, 68, 28, 0x58, 0x56, 0xD6},
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied
      for (const auto& s : shapes) {
        double d = rounded_rect_distance(x + 0.5, y + 0.5, s.cx, s.cy, s.half, s.radius);
        // Makes the edge one pixel wide: a distance of -0.5 or less covers fully, 0 covers half,
        // and 0.5 or more not at all.
        double cover = std::clamp(0.5 - d, 0.0, 1.0);
        if (cover <= 0) continue;
        // Lays this shape over what is already there, so the plate has to come first in the list.
        r = s.r * cover + r * (1 - cover);
        g = s.g * cover + g * (1 - cover);
        b = s.b * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      auto* p = &img.pixels[(static_cast<size_t>(y) * kSize + x) * 4];
      // The image stores plain colours, so the premultiplied sums are divided by alpha. Where
      // alpha is 0 this would divide by zero, and the pixel keeps its initial zeros.
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(r / a));
        p[1] = static_cast<std::uint8_t>(std::lround(g / a));
        p[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return img;
}

}  // namespace app
