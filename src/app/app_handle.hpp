#pragma once
// What the start-up code sees of the running application and its windows; the shell gives them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace app {

// An image as raw 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A window of the shell, as the start-up code sees it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual common::Status unminimize() = 0;
  virtual common::Status show() = 0;
  virtual common::Status set_focus() = 0;
  virtual common::Status set_icon(const RgbaImage& image) = 0;
};

// The running application, as the setup hook and the single-instance callback get it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window with this label, or nullptr.
  virtual ShellWindow* window(std::string_view label) = 0;
};

}  // namespace app
