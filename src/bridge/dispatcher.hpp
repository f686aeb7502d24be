#pragma once
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace common { class Runtime; }

namespace bridge {

// "Command {} not found": the shell's answer to a name the table does not hold.
std::string not_found_text(std::string_view name);

// Reads the body of a call as the page sends it: blank means no arguments, otherwise one JSON
// object. Numbers are read exactly; half a surrogate pair escaped alone reads as U+FFFD.
Result<boost::json::object> read_call_body(std::string_view name, std::string_view body);

// Routes one call to its command. Sync bodies run on a small pool of command threads, ordered per
// key (see Keys): calls on one key never overlap and are answered in the order sent, calls on
// different keys run side by side; bodies that touch GTK run on the main thread, in arrival order
// among themselves. Async ones are moved into a task of the run time. dispatch() returns at once
// in both cases, before any argument is looked at.
class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, common::Runtime& runtime);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when no command has this exact name: the call is declined, unanswered.
  bool dispatch(std::string_view name, boost::json::object args, Reply reply) const;
  // The same with the arguments still as the body's text: it is read on the command thread (sync)
  // or in the task (async), never on the caller's thread. A body that is not a JSON object is
  // answered with the reader's error.
  bool dispatch_text(std::string_view name, std::string body, Reply reply) const;
  // The same with the body still to be read: `read_body` runs where the body is parsed, so a
  // large body is neither copied nor read on the caller's (main) thread.
  bool dispatch_body(std::string_view name, std::function<std::string()> read_body, Reply reply) const;

  const CommandTable& table() const { return table_; }

  struct Pool;  // the command threads (dispatcher.cpp)

 private:
  bool route(std::string_view name, std::function<Result<boost::json::object>()> args, Reply reply) const;

  const CommandTable& table_;
  common::Runtime& runtime_;
  std::shared_ptr<Pool> pool_;
};

// How a body marked for the main thread gets there: the shell installs its main-loop poster.
// Without one (tests, benchmarks) such bodies run on the command thread.
void set_main_thread_runner(std::function<void(std::function<void()>)> runner);

// A blocking front door for tests, benchmarks and the shell: one call in, its answer out (the
// not-found text for unknown names). The limit only stops a hung call: on a busy machine an honest
// one (unpacking an 80 MiB market archive) took over 30 s.
Answer call(const Dispatcher& dispatcher, std::string_view name, boost::json::object args,
            std::chrono::milliseconds timeout = std::chrono::minutes(5));
// The same with the arguments as the page sends them, read by the shell's reader.
Answer call_text(const Dispatcher& dispatcher, std::string_view name, std::string body,
                 std::chrono::milliseconds timeout = std::chrono::minutes(5));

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
