#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/command.hpp"
#include "common/result.hpp"

namespace files {

// Commands that work in folders the user owns, outside the data directory, and hand folders and
// links to the desktop: system_download_dir, unique_user_file, write_user_file, open_user_dir,
// open_data_dir, open_external_url. All synchronous.
void register_user_file_commands(bridge::CommandTable& table);

// The bodies, for callers inside the program and for tests.
common::Result<std::string> system_download_dir();
common::Result<std::string> unique_user_file(std::string_view dir, std::string_view file_name);
common::Status write_user_file(std::string_view path, std::string_view contents_base64);
common::Status open_user_dir(std::string_view path);
common::Status open_data_dir();
common::Status open_external_url(std::string_view url);

// The file-name part of a user-supplied name as unique_user_file uses it: the text after the last
// slash or backslash, `"*:<>?|` made "_", white space and dots trimmed at both ends;
// "image.png" when nothing is left.
std::string clean_user_file_name(std::string_view file_name);

}  // namespace files
