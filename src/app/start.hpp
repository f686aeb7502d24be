#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "app/build_configuration.hpp"
#include "bridge/dispatcher.hpp"
#include "common/result.hpp"

namespace app {

using common::fail;
using common::Result;
using common::Status;

using SecondInstanceHandler = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<void(AppHandle&)>;

// What the desktop shell offers the start sequence: plug-ins, the command handler and the setup
// hook are registered first; run() builds the application from the configuration, creates its
// window, calls the setup hook and runs the event loop on the calling thread until the program
// is asked to exit.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void plugin_single_instance(SecondInstanceHandler on_second_instance) = 0;
  virtual void plugin_notifications() = 0;
  virtual void plugin_dialogs() = 0;
  // The shell's own commands (window, dialogs, version) join the program's table.
  virtual void register_shell_commands(bridge::CommandTable& table) = 0;
  virtual void invoke_handler(std::shared_ptr<const bridge::Dispatcher> dispatcher) = 0;
  virtual void setup(SetupHook hook) = 0;
  // The event loop's exit code, or the reason the application could not be built.
  virtual Result<int> run(const BuildConfiguration& config) = 0;
};

inline constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// Runs `work` on a new thread with the given stack size and waits for it. An error when the thread
// cannot be created: "unable to create thread with 8MiB stack" for the configuration's size.
Status run_with_stack(std::size_t stack_size, const std::function<void()>& work);

// The start sequence of the process: plug-ins (single instance, notifications, dialogs), the
// command handler, the setup hook, the build configuration assembled on its own 8 MiB thread,
// then the shell's event loop. Answers the process's exit code; a failure before the loop runs
// prints its message and answers 1.
int start(ShellBuilder& builder);

}  // namespace app
