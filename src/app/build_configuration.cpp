/*
 * Gathers build constants and fixed choices into the one BuildConfiguration that start() hands to
 * the shell builder. assemble_build_configuration() fills the struct and asks
 * content_security_policy() for the page's policy. That policy is a fixed table joined into one
 * string; only the extra image source is worked out at run time, from the service address in the
 * settings.
 */
#include "app/build_configuration.hpp"

#include <utility>

#include "app/build_config.hpp"
#include "app/settings.hpp"
#include "common/text.hpp"

namespace app {

namespace {

// Feedback images load straight from the service: an https service is covered by "https:", a
// plain http one (a test build's fake on 127.0.0.1) is allowed by its origin alone.
std::string service_image_origin() {
  // Owns the text that base and origin point into, so it must outlive both.
  const std::string configured = service_base_url();
  std::string_view base = common::trim_unicode_space(configured);
  if (!base.starts_with("http://")) return "";
  auto end = base.find_first_of("/?#", 7);
  std::string_view origin = base.substr(0, end);
  // An address without a host adds no source, nor does one with a character that could break up
  // the policy, as a space parts sources and a semicolon parts directives.
  if (origin.size() <= 7 || origin.find_first_of(" ;,'\"") != std::string_view::npos) return "";
  return std::string(origin);
}

}  // namespace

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
    if (std::string_view(name) == "img-src") {
      if (auto origin = service_image_origin(); !origin.empty()) out += " " + origin;
    }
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
  // Uses a scheme from the list below, so the two must change together.
  c.app_origin = "quillomer://localhost";
  c.custom_schemes = {"quillomer", "ipc", "asset"};
  if (c.version.empty() || c.identifier.empty()) return fail("build configuration is incomplete");
  return c;
}

}  // namespace app
