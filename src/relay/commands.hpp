#pragma once

namespace bridge { class CommandTable; }

namespace relay {

// The relay's commands: channels and keys, relay_fetch, relay_stream(_cancel), app settings,
// catalog paths and public JSON.
void register_commands(bridge::CommandTable& table);

}  // namespace relay
