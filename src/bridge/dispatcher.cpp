#include "bridge/dispatcher.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace bridge {
namespace json = boost::json;

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<json::object> read_call_body(std::string_view name, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
  // The shared reader keeps every number exactly as sent, so a document written through
  // write_data_json stores the page's doubles unchanged.
  common::JsonReadOptions options;
  options.mend_lone_surrogates = true;
  auto read = common::parse_json_text(body, options);
  if (!read) return common::fail(fmt::format("invalid args for command `{}`: the body is not JSON ({})", name, read.error()));
  if (!read->is_object()) return common::fail(fmt::format("invalid args for command `{}`: the body is not a JSON object", name));
  return std::move(read->get_object());
}

namespace {

std::mutex g_runner_lock;
std::function<void(std::function<void()>)> g_main_runner;

std::function<void(std::function<void()>)> main_runner() {
  std::lock_guard lock(g_runner_lock);
  return g_main_runner;
}

// Runs a sync body and answers it. A body marked for the main thread runs there while this
// (command) thread waits, and its answer is still sent from here, so answers leave in order.
void run_sync(const Command& command, Args args, Reply reply) {
  auto runner = command.on_main_thread ? main_runner() : nullptr;
  if (!runner) {
    command.run(std::move(args), std::move(reply));
    return;
  }
  auto done = std::make_shared<std::promise<std::optional<Answer>>>();
  auto answered = done->get_future();
  runner([&command, done, args = std::move(args)]() mutable {
    std::optional<Answer> got;
    command.run(std::move(args), [&got](Answer a) { got = std::move(a); });
    done->set_value(std::move(got));
  });
  std::optional<Answer> got;
  try {
    got = answered.get();
  } catch (const std::future_error&) {
    // The main loop dropped the work unrun: it is shutting down.
    got = Answer(std::unexpected(std::string("the main loop is gone")));
  }
  if (got) reply(std::move(*got));
}

}  // namespace

void set_main_thread_runner(std::function<void(std::function<void()>)> runner) {
  std::lock_guard lock(g_runner_lock);
  g_main_runner = std::move(runner);
}

// The command thread: sync bodies one after the other, in the order they were queued.
struct Dispatcher::Lane {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::promise<void> finished;
  std::thread thread;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) break;  // stopping, and every queued call was answered
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
    finished.set_value();
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }
};

Dispatcher::Dispatcher(const CommandTable& table, common::Runtime& runtime)
    : table_(table), runtime_(runtime), lane_(std::make_shared<Lane>()) {
  lane_->thread = std::thread([lane = lane_] { lane->run(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard guard(lane_->lock);
    lane_->stopping = true;
  }
  lane_->wake.notify_one();
  // A body stuck waiting for a main loop that has ended must not hold the process at exit.
  if (lane_->finished.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    lane_->thread.join();
  } else {
    lane_->thread.detach();
  }
}

bool Dispatcher::route(std::string_view name, std::function<Result<json::object>()> args, Reply reply) const {
  const Command* command = table_.find(name);
  if (!command) return false;
  auto task = [command, name = std::string(name), args = std::move(args), reply = std::move(reply)]() mutable {
    auto object = args();
    if (!object) return reply(std::unexpected(std::move(object.error())));
    Args decoded(std::move(name), std::move(*object));
    if (command->mode == Mode::Sync) {
      run_sync(*command, std::move(decoded), std::move(reply));
    } else {
      command->run(std::move(decoded), std::move(reply));
    }
  };
  if (command->mode == Mode::Sync) {
    lane_->push(std::move(task));
  } else if (command->blocking) {
    runtime_.post_blocking(std::move(task));
  } else {
    runtime_.post(std::move(task));
  }
  return true;
}

bool Dispatcher::dispatch(std::string_view name, json::object args, Reply reply) const {
  return route(name, [args = std::move(args)]() mutable -> Result<json::object> { return std::move(args); },
               std::move(reply));
}

bool Dispatcher::dispatch_text(std::string_view name, std::string body, Reply reply) const {
  return route(name, [name = std::string(name), body = std::move(body)] { return read_call_body(name, body); },
               std::move(reply));
}

namespace {

template <class Send>
Answer wait_for_answer(std::string_view name, std::chrono::milliseconds timeout, Send send) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  bool found = send([promise, once](Answer answer) {
    std::call_once(*once, [&] { promise->set_value(std::move(answer)); });
  });
  if (!found) return std::unexpected(not_found_text(name));
  if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected("no answer in time");
  return future.get();
}

}  // namespace

Answer call(const Dispatcher& dispatcher, std::string_view name, json::object args, std::chrono::milliseconds timeout) {
  return wait_for_answer(name, timeout, [&](Reply reply) { return dispatcher.dispatch(name, std::move(args), std::move(reply)); });
}

Answer call_text(const Dispatcher& dispatcher, std::string_view name, std::string body, std::chrono::milliseconds timeout) {
  return wait_for_answer(name, timeout,
                         [&](Reply reply) { return dispatcher.dispatch_text(name, std::move(body), std::move(reply)); });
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
  // The shell's quit handling touches GTK, and a last-resort exit must not run beside it.
  table.add_sync_main("quit_app", [](const Args&) -> Answer {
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
