/*
 * Fills one command table by passing it to each module's registration function in turn, then
 * returns it by value and keeps no copy. start() moves the result into shared ownership and passes
 * the same table to register_shell_commands() before it creates the dispatcher.
 */
#include "app/commands.hpp"

#include "account/commands.hpp"
#include "agreement/agreement.hpp"
#include "bridge/dispatcher.hpp"
#include "docs/documents.hpp"
#include "feedback/feedback.hpp"
#include "templates/market.hpp"
#include "files/data_files.hpp"
#include "files/user_files.hpp"
#include "lan/service.hpp"
#include "library/library.hpp"
#include "online/online.hpp"
#include "relay/commands.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"
#include "webhook/commands.hpp"
#include "webhook/test_run.hpp"

namespace app {

bridge::CommandTable build_command_table() {
  bridge::CommandTable table;
  // One line per module; each module owns the list of its commands.
  bridge::register_commands(table);
  // The files module registers in two calls, this one and the data file one below; webhook does
  // the same with its test command.
  files::register_user_file_commands(table);
  agreement::register_commands(table);
  tray::register_commands(table);
  docs::register_commands(table);
  files::register_data_file_commands(table);
  relay::register_commands(table);
  account::register_commands(table);
  lan::register_commands(table);
  library::register_commands(table);
  online::register_commands(table);
  webhook::register_commands(table);
  webhook::register_test_command(table);
  feedback::register_commands(table);
  templates::register_commands(table);
  updater::register_commands(table);
  return table;
}

}  // namespace app
