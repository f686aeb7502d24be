#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace platform {

// Hands things to the desktop without waiting for them: the default application of a URI, and the
// file manager's "show this item". Errors are the system's own text. Never a shell command line.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a file:// or http(s):// URI with the user's default application.
  virtual common::Status launch_uri(const std::string& uri) = 0;
  // Shows the file:// URI selected in its folder in the file manager.
  virtual common::Status show_item(const std::string& uri) = 0;
};

// The launcher in use: the desktop's (GIO, and the FileManager1 D-Bus interface) unless replaced.
std::shared_ptr<Launcher> launcher();
// Replaces the launcher for the rest of the process (tests); nullptr restores the desktop's.
void set_launcher(std::shared_ptr<Launcher> replacement);

// A local absolute path as a file:// URI (percent-encoded); an error for a relative path.
common::Result<std::string> file_uri(const std::filesystem::path& path);

// Opens a folder in the file manager.
common::Status open_folder(const std::filesystem::path& folder);
// Opens a web link in the default browser. The caller has checked the scheme.
common::Status open_url(const std::string& url);
// Shows a file selected in its folder; where the file manager cannot select it, opens the folder.
common::Status reveal_file(const std::filesystem::path& file);

}  // namespace platform
