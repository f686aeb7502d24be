#pragma once
#include <string>
#include <vector>

#include "app/app_handle.hpp"

namespace app {

// The setup hook: runs once, after window "main" exists and before the first command is
// delivered. It starts no task and nothing in it can stop the start.
void setup_app(AppHandle& app);

// Setup step: window "main" gets the built-in icon; failures are ignored.
void apply_window_icon(AppHandle& app);

// A later launch of the program: bring window "main" to the front (unminimise, show, focus; each
// step tried even when an earlier one failed). The launch's arguments and folder are not read.
void on_second_instance(AppHandle& app, std::vector<std::string> args, std::string cwd);

// The program's logo as a 512 x 512 RGBA image: four rounded squares in the loader's colours on
// a light plate.
RgbaImage window_icon();

}  // namespace app
