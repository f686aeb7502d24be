#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app {

using common::fail;
using common::Result;
using common::Status;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

// The one window of the program, as it is created at start.
struct WindowConfig {
  std::string label;       // "main"
  std::string page;        // the embedded page it shows
  std::string title;
  int width = 0;           // logical pixels
  int height = 0;
  Rgba background;         // painted before the page paints
  bool decorated = false;  // no system title bar or borders: the page draws its own
  bool resizable = true;
};

// What the web view is told beyond its defaults: engine features to switch off so that timers,
// animations and streamed answers keep their pace while the window is hidden or covered, and
// whether the page must always see "no preference" for reduced motion.
struct WebViewConfig {
  std::vector<std::string> disabled_features;
  bool force_animations = true;
};

// The program's build configuration: identity, window, content-security policy, the local files
// the page may load through the asset scheme, and the origin the page is served from.
struct BuildConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  WebViewConfig web_view;
  std::string csp;          // the page's policy, sent with index.html
  std::string app_origin;   // "quillomer://localhost"
  std::vector<std::string> custom_schemes;  // served by the program, secure and CORS-enabled
};

// The content-security policy of the page, directives in a fixed order joined with "; ".
std::string content_security_policy();

// Assembles the configuration from the build settings.
Result<BuildConfiguration> assemble_build_configuration();

}  // namespace app
