#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace docs {

// Files of the data directory named by absolute path. Every path is judged by its canonical form
// (links resolved, "." and ".." gone), so nothing outside the data directory is read or deleted.

// The whole file in Base64.
common::Result<std::string> read_app_data_file(std::string_view path);

// Deletes one file; nothing at the path is not an error.
common::Status delete_app_data_file(std::string_view path);

// One entry per path: whether it is a regular file inside the data directory.
common::Result<std::vector<bool>> app_data_files_exist(const std::vector<std::string>& paths);

}  // namespace docs
