#pragma once
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace common { class Runtime; }

namespace bridge {

// "Command {} not found": the shell's answer to a name the table does not hold.
std::string not_found_text(std::string_view name);

// Routes one call to its command. Sync bodies run inside dispatch() on the calling thread; async
// ones are moved into a task and dispatch() returns at once, before any argument is looked at.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, common::Runtime& runtime) : table_(table), runtime_(runtime) {}

  // False when no command has this exact name: the call is declined, unanswered.
  bool dispatch(std::string_view name, boost::json::object args, Reply reply) const;

  const CommandTable& table() const { return table_; }

 private:
  const CommandTable& table_;
  common::Runtime& runtime_;
};

// A blocking front door for tests, benchmarks and the shell: one call in, its answer out (the
// not-found text for unknown names).
Answer call(const Dispatcher& dispatcher, std::string_view name, boost::json::object args,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The dispatcher's own bodies: quit_app and append_log.
void register_commands(CommandTable& table);

// What quit_app asks of the shell: end the event loop with this code. Answers false when the
// loop is gone; the process then runs the clean-up hook and exits at once.
void set_quit_handler(std::function<bool(int code)> handler);
void set_exit_cleanup(std::function<void()> cleanup);
// Asks the event loop to exit with `code` (what quit_app does); when the loop is gone, runs the
// clean-up hook and ends the process at once.
void request_exit(int code);

}  // namespace bridge
