#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home);
}

std::filesystem::path config_home(const std::filesystem::path& home) {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  return home / ".config";
}

// The value of one line of user-dirs.dirs, which holds shell-style assignments limited to
//   XDG_NAME_DIR="$HOME/relative"   or   XDG_NAME_DIR="/absolute"
// Anything else is not understood and reads as unset.
std::optional<std::filesystem::path> parse_value(std::string_view value, const std::filesystem::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else {
      text += value[i];
    }
  }
  constexpr std::string_view kHome = "$HOME";
  if (text.starts_with(kHome)) {
    std::string_view rest = std::string_view(text).substr(kHome.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? home : home / rest;
  }
  if (!text.empty() && text.front() == '/') return std::filesystem::path(text);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_dir(std::string_view key, const std::filesystem::path& home) {
  std::ifstream in(config_home(home) / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || l.substr(0, eq) != key) continue;
    // The last assignment wins, as when the file is sourced by a shell.
    if (auto v = parse_value(l.substr(eq + 1), home)) found = std::move(v);
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto dir = user_dir("XDG_DOWNLOAD_DIR", *home)) return dir;
  return *home / "Downloads";
}

}  // namespace platform
