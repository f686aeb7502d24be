#pragma once
#include <filesystem>
#include <optional>

namespace platform {

// The user's download folder: XDG_DOWNLOAD_DIR of the XDG user directories
// ($XDG_CONFIG_HOME/user-dirs.dirs, default ~/.config/user-dirs.dirs), else ~/Downloads.
// None when the home folder is unknown. The folder is named, not created.
std::optional<std::filesystem::path> download_dir();

}  // namespace platform
