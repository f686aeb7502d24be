#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bridge { class CommandTable; }

namespace docs {

// The document's JSON value, or null when nothing is at its path. Any other failure to look at
// the file is an error, so an owner never mistakes an unreadable document for a missing one.
common::Result<boost::json::value> read_data_json(std::string_view file_name);

// Replaces the document with `value` in the document format, atomically.
common::Status write_data_json(std::string_view file_name, const boost::json::value& value);

// Copies the document aside as "{stem}.broken-{UTC yyyymmdd-hhmmss}.json" in its folder and
// answers that file name alone.
common::Result<std::string> backup_data_file(
    std::string_view file_name, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "{stem}.broken-{stamp}.json" for a document file name ending in ".json".
std::string backup_name(std::string_view file_name, std::chrono::system_clock::time_point now);

// Copies `source` to `backup` (replacing one of that name) and flushes it to disk. The errno text
// on failure.
common::Status copy_durably(const std::filesystem::path& source, const std::filesystem::path& backup);

// Registers the data-document, data-directory file and history commands.
void register_commands(bridge::CommandTable& table);

}  // namespace docs
