#pragma once
#include <boost/json/value.hpp>
#include <string>

#include "common/result.hpp"
#include "common/task.hpp"

namespace bridge { class CommandTable; }

namespace relay {

inline constexpr std::string_view kSettingsFile = "settings.json";

// settings.json: {"catalogUrl": string}; a missing file or member reads as "".
struct AppSettings {
  std::string catalog_url;
};

common::Result<AppSettings> load_app_settings();
// Stores the address trimmed (not checked) and answers what was stored.
common::Result<AppSettings> save_app_settings(AppSettings settings);

// {dataDir, modelsPath, cachePath} of the data directory.
common::Result<boost::json::value> catalog_paths();

// GET of a JSON document at an http(s) address (20 s), answered as its value.
common::Task<common::Result<boost::json::value>> fetch_public_json(std::string url);

void register_settings_commands(bridge::CommandTable& table);

}  // namespace relay
