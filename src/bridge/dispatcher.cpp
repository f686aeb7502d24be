#include "bridge/dispatcher.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace bridge {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Dispatcher::dispatch(std::string_view name, boost::json::object args, Reply reply) const {
  const Command* command = table_.find(name);
  if (!command) return false;
  Args decoded(std::string(name), std::move(args));
  if (command->mode == Mode::Sync) {
    command->run(std::move(decoded), std::move(reply));
    return true;
  }
  auto task = [run = command->run, decoded = std::move(decoded), reply = std::move(reply)]() mutable {
    run(std::move(decoded), std::move(reply));
  };
  if (command->blocking) {
    runtime_.post_blocking(std::move(task));
  } else {
    runtime_.post(std::move(task));
  }
  return true;
}

Answer call(const Dispatcher& dispatcher, std::string_view name, boost::json::object args,
            std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  bool found = dispatcher.dispatch(name, std::move(args), [promise, once](Answer answer) {
    std::call_once(*once, [&] { promise->set_value(std::move(answer)); });
  });
  if (!found) return std::unexpected(not_found_text(name));
  if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected("no answer in time");
  return future.get();
}

namespace {
std::mutex g_hooks_lock;
std::function<bool(int)> g_quit;
std::function<void()> g_cleanup;
}  // namespace

void set_quit_handler(std::function<bool(int)> handler) {
  std::lock_guard lock(g_hooks_lock);
  g_quit = std::move(handler);
}

void set_exit_cleanup(std::function<void()> cleanup) {
  std::lock_guard lock(g_hooks_lock);
  g_cleanup = std::move(cleanup);
}

void request_exit(int code) {
  std::function<bool(int)> quit;
  std::function<void()> cleanup;
  {
    std::lock_guard lock(g_hooks_lock);
    quit = g_quit;
    cleanup = g_cleanup;
  }
  if (!quit || !quit(code)) {
    if (cleanup) cleanup();
    std::exit(code);
  }
}

void register_commands(CommandTable& table) {
  table.add_sync("quit_app", [](const Args&) -> Answer {
    request_exit(0);
    return nullptr;
  });

  table.add_sync("append_log", [](const Args& a) -> Answer {
    Q_TRY(level, a.str("level"));
    Q_TRY(message, a.str("message"));
    Q_CHECK(common::append_log(level, message));
    return nullptr;
  });
}

}  // namespace bridge
