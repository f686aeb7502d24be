/*
 * Finds the user's data home from the environment and makes the application's own directory
 * beneath it, handing failures back as error results.
 */
#include "common/data_dir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "app/build_config.hpp"

namespace common {

Result<std::filesystem::path> data_home() {
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  // A relative HOME is refused like a missing one, so the path never depends on the working
  // directory.
  if (!home || *home != '/') return fail("HOME 未设置");
  return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> app_data_dir() {
  auto base = data_home();
  if (!base) return fail(fmt::format("无法定位应用数据目录: {}", base.error()));
  auto dir = *base / app::build::kIdentifier;
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated calls succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("无法创建应用数据目录: {}", ec.message()));
  return dir;
}

}  // namespace common
