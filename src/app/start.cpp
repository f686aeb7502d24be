#include "app/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "app/asset_scope.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "common/runtime.hpp"
#include "lan/transfers.hpp"

namespace app {

Status run_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  const auto failure = [&] {
    return fail(stack_size == kConfigStackSize ? std::string("unable to create thread with 8MiB stack")
                                               : "unable to create thread with " + std::to_string(stack_size) + " byte stack");
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return failure();
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return failure();
  }
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) return failure();
  pthread_join(thread, nullptr);
  return {};
}

int start(ShellBuilder& builder) {
  builder.plugin_single_instance(on_second_instance);
  builder.plugin_notifications();
  builder.plugin_dialogs();
  // The self-updater joins the plug-ins here once it exists.

  auto table = std::make_shared<bridge::CommandTable>(build_command_table());
  builder.register_shell_commands(*table);
  // The dispatcher keeps a reference to its table; the table lives as long as the dispatcher.
  auto dispatcher = std::shared_ptr<const bridge::Dispatcher>(
      new bridge::Dispatcher(*table, common::runtime()), [table](const bridge::Dispatcher* d) { delete d; });
  builder.invoke_handler(dispatcher);
  builder.setup(setup_app);

  Result<BuildConfiguration> config = fail("build configuration was not assembled");
  auto thread = run_with_stack(kConfigStackSize, [&] {
    try {
      config = assemble_build_configuration();
    } catch (const std::exception& e) {
      config = fail(e.what());
    }
  });
  if (!thread) {
    std::fprintf(stderr, "%s\n", thread.error().c_str());
    return 1;
  }
  if (!config) {
    std::fprintf(stderr, "error while assembling the build configuration: %s\n", config.error().c_str());
    return 1;
  }

  // The page may load files of the data directory; the library adds its root when it opens one.
  (void)add_data_dirs_to_scope(asset_scope());

  auto code = builder.run(*config);
  // The process ends without waiting for its tasks; the nearby transfers' history is saved by a
  // writer of its own after its event went out, so its last change lands on disk before that.
  lan::flush_history();
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    return 1;
  }
  return *code;
}

}  // namespace app
