#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app {

using common::fail;
using common::Result;
using common::Status;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

// The options of the open and save dialogs, as the page sends them:
// {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}.
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;  // pick folders (open dialog)
  bool multiple = false;   // answer a list (open dialog)
  std::vector<FileFilter> filters;
};

// Reads the options object (null reads as no options). Errors are English details in the JSON
// reader's style ("invalid type: integer `1`, expected a string" naming the field).
Result<DialogOptions> read_dialog_options(const boost::json::value& value);

// A case-insensitive glob for one extension: "png" -> "*.[pP][nN][gG]".
std::string extension_glob(const std::string& extension);

}  // namespace app
