#include "app/build_configuration.hpp"

#include <utility>

#include "app/build_config.hpp"

namespace app {

std::string content_security_policy() {
  static const std::pair<const char*, const char*> kDirectives[] = {
      {"base-uri", "'none'"},
      {"connect-src", "'self' ipc: http://ipc.localhost asset: http://asset.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' asset: http://asset.localhost data: blob: https:"},
      {"media-src", "'self' asset: http://asset.localhost blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'none'"},
  };
  std::string out;
  for (const auto& [name, value] : kDirectives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += value;
  }
  return out;
}

Result<BuildConfiguration> assemble_build_configuration() {
  BuildConfiguration c;
  c.product_name = build::kProductName;
  c.version = build::kVersion;
  c.identifier = build::kIdentifier;
  c.main_window = WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = build::kProductName,
      .width = 1280,
      .height = 820,
      .background = Rgba{0xF2, 0xF2, 0xF7, 0xFF},
      .decorated = false,
      .resizable = true,
  };
  c.web_view.disabled_features = {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"};
  c.web_view.force_animations = true;
  c.csp = content_security_policy();
  c.app_origin = "quillomer://localhost";
  c.custom_schemes = {"quillomer", "ipc", "asset"};
  if (c.version.empty() || c.identifier.empty()) return fail("build configuration is incomplete");
  return c;
}

}  // namespace app
