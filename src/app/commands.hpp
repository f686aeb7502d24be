#pragma once
#include "bridge/command.hpp"

namespace app {

// The whole command table: the sum of what each module registers.
bridge::CommandTable build_command_table();

}  // namespace app
