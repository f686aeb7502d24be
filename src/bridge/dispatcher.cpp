#include "bridge/dispatcher.hpp"

#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/guard.hpp"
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

// Threads kept for sync bodies; more are started, up to the cap, only while every one of them is
// held by a long body, so that a slow folder listing or a window call never waits for a thread.
constexpr size_t kCommandThreads = 4;
constexpr size_t kMaxCommandThreads = 16;

}  // namespace

void set_main_thread_runner(std::function<void(std::function<void()>)> runner) {
  std::lock_guard lock(g_runner_lock);
  g_main_runner = std::move(runner);
}

// The command threads and the per-key order of sync calls.
//
// Every key has a queue of the calls that touch it, in arrival order; a call runs once it heads
// the queue of each of its keys, so calls on one key never overlap and keep their order while
// calls on other keys run beside them. Keys fixed by the command are queued when the call
// arrives. Keys that depend on the arguments are known only once the body is read, which happens
// on a command thread; such calls are queued in their order of arrival all the same (a call read
// early waits, parked, until every earlier one of its kind is queued). The two kinds never share
// a key: arguments name files, fixed keys name stores.
struct Dispatcher::Pool {
  struct Call {
    std::vector<std::string> keys;
    size_t blocked = 0;  // queues this call does not head yet
    std::function<void(std::shared_ptr<Call>)> run;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<std::function<void()>> ready;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Call>>> queues;
  std::map<std::uint64_t, std::shared_ptr<Call>> parked;
  std::uint64_t next_arrival = 0;  // of calls whose keys come from their arguments
  std::uint64_t next_queued = 0;
  size_t outstanding = 0;  // calls taken in and not finished
  size_t idle = 0;         // threads waiting for work
  bool stopping = false;
  std::vector<std::thread> threads;
  std::weak_ptr<Pool> self;

  void start_thread_locked() {
    threads.emplace_back([pool = self.lock()] { pool->work(); });
  }

  void work() {
    std::unique_lock guard(lock);
    for (;;) {
      ++idle;
      wake.wait(guard, [&] { return !ready.empty() || (stopping && outstanding == 0); });
      --idle;
      if (ready.empty()) break;
      auto job = std::move(ready.front());
      ready.pop_front();
      guard.unlock();
      // Bodies answer their own throws (see CommandTable); this keeps the thread if anything
      // around them throws.
      common::guarded("命令线程", job);
      job = nullptr;  // what the job held goes before the lock is taken again
      guard.lock();
    }
  }

  void push_locked(std::function<void()> job) {
    ready.push_back(std::move(job));
    if (idle < ready.size() && threads.size() < kMaxCommandThreads && !stopping) start_thread_locked();
    wake.notify_one();
  }

  // Under the lock: puts the call in the queue of each of its keys; runs it when it heads them all.
  void queue_locked(std::shared_ptr<Call> call) {
    std::sort(call->keys.begin(), call->keys.end());
    call->keys.erase(std::unique(call->keys.begin(), call->keys.end()), call->keys.end());
    call->blocked = 0;
    for (const auto& key : call->keys) {
      auto& q = queues[key];
      if (!q.empty()) ++call->blocked;
      q.push_back(call);
    }
    if (call->blocked == 0) make_ready_locked(std::move(call));
  }

  void make_ready_locked(std::shared_ptr<Call> call) {
    push_locked([call] { call->run(call); });
  }

  // A call whose keys are fixed: queued at once.
  void take(std::vector<std::string> keys, std::function<void(std::shared_ptr<Call>)> run) {
    auto call = std::make_shared<Call>();
    call->keys = std::move(keys);
    call->run = std::move(run);
    std::lock_guard guard(lock);
    ++outstanding;
    queue_locked(std::move(call));
  }

  // A call whose keys come from its arguments: `prepare` reads them on a command thread and
  // answers the call's keys; the call is then queued in arrival order.
  void take_later(std::function<std::vector<std::string>()> prepare, std::function<void(std::shared_ptr<Call>)> run) {
    std::lock_guard guard(lock);
    ++outstanding;
    const std::uint64_t arrival = next_arrival++;
    push_locked([this, arrival, prepare = std::move(prepare), run = std::move(run)]() mutable {
      auto call = std::make_shared<Call>();
      call->keys = prepare();
      call->run = std::move(run);
      std::lock_guard guard(lock);
      parked.emplace(arrival, std::move(call));
      for (auto it = parked.begin(); it != parked.end() && it->first == next_queued; it = parked.begin()) {
        auto next = std::move(it->second);
        parked.erase(it);
        ++next_queued;
        queue_locked(std::move(next));
      }
    });
  }

  // The call answered: the next call of each of its queues may run.
  void finish(const std::shared_ptr<Call>& call) {
    std::lock_guard guard(lock);
    for (const auto& key : call->keys) {
      auto it = queues.find(key);
      auto& q = it->second;
      q.pop_front();
      if (q.empty()) {
        queues.erase(it);
      } else if (--q.front()->blocked == 0) {
        make_ready_locked(q.front());
      }
    }
    if (--outstanding == 0) {
      drained.notify_all();
      if (stopping) wake.notify_all();
    }
  }
};

namespace {

// Finishes a call exactly once, also when the work carrying it is dropped unrun (a main loop
// that ends with work still posted).
class Finisher {
 public:
  Finisher(std::shared_ptr<Dispatcher::Pool> pool, std::shared_ptr<Dispatcher::Pool::Call> call, Reply reply)
      : pool_(std::move(pool)), call_(std::move(call)), reply_(std::move(reply)) {}
  ~Finisher() {
    if (reply_) reply_(std::unexpected(std::string("the main loop is gone")));
    pool_->finish(call_);
  }
  Reply take_reply() { return std::exchange(reply_, nullptr); }

 private:
  std::shared_ptr<Dispatcher::Pool> pool_;
  std::shared_ptr<Dispatcher::Pool::Call> call_;
  Reply reply_;
};

// Runs a sync body and answers it. A body marked for the main thread is posted there; the
// command thread does not wait for it.
void run_sync(const Command& command, Args args, std::unique_ptr<Finisher> finisher) {
  auto runner = command.on_main_thread ? main_runner() : nullptr;
  if (!runner) {
    command.run(std::move(args), finisher->take_reply());
    return;
  }
  auto shared = std::shared_ptr<Finisher>(std::move(finisher));
  runner([&command, shared, args = std::move(args)]() mutable { command.run(std::move(args), shared->take_reply()); });
}

}  // namespace

Dispatcher::Dispatcher(const CommandTable& table, common::Runtime& runtime)
    : table_(table), runtime_(runtime), pool_(std::make_shared<Pool>()) {
  pool_->self = pool_;
  std::lock_guard guard(pool_->lock);
  for (size_t i = 0; i < kCommandThreads; ++i) pool_->start_thread_locked();
}

Dispatcher::~Dispatcher() {
  std::unique_lock guard(pool_->lock);
  pool_->stopping = true;
  pool_->wake.notify_all();
  // A body stuck waiting for a main loop that has ended must not hold the process at exit.
  bool drained = pool_->drained.wait_for(guard, std::chrono::seconds(5), [&] { return pool_->outstanding == 0; });
  auto threads = std::move(pool_->threads);
  guard.unlock();
  for (auto& t : threads) {
    if (drained) {
      t.join();
    } else {
      t.detach();
    }
  }
}

namespace {

// Reads a call's arguments. A reader that throws (a body too large to hold in memory) answers the
// call with the internal error like any other failed read, so the call still takes its turn and
// frees its keys.
Result<json::object> read_args(std::string_view command, std::function<Result<json::object>()>& args) noexcept {
  try {
    auto object = args();
    args = nullptr;  // what the reader held (the body's text) goes now, not with the call
    return object;
  } catch (...) {
    auto error = std::current_exception();
    common::guarded("命令参数", [&] { common::log_exception(fmt::format("命令 {} 的参数", command), error); });
    args = nullptr;
    return std::unexpected(std::string(common::kInternalError));
  }
}

}  // namespace

bool Dispatcher::route(std::string_view name, std::function<Result<json::object>()> args, Reply reply) const {
  const Command* command = table_.find(name);
  if (!command) return false;
  if (command->mode == Mode::Async) {
    auto task = [command, name = std::string(name), args = std::move(args), reply = std::move(reply)]() mutable {
      auto object = read_args(name, args);
      if (!object) return reply(std::unexpected(std::move(object.error())));
      command->run(Args(std::move(name), std::move(*object)), std::move(reply));
    };
    if (command->blocking) {
      runtime_.post_blocking(std::move(task));
    } else {
      runtime_.post(std::move(task));
    }
    return true;
  }

  // The decoded arguments (or the reader's error), made on a command thread.
  auto decoded = std::make_shared<Result<Args>>(std::unexpected(std::string()));
  auto read = [command_name = std::string(name), args = std::move(args), decoded]() mutable {
    auto object = read_args(command_name, args);
    if (object) {
      *decoded = Args(std::move(command_name), std::move(*object));
    } else {
      *decoded = std::unexpected(std::move(object.error()));
    }
  };
  auto run = [pool = pool_, command, decoded, reply = std::move(reply)](std::shared_ptr<Pool::Call> call) mutable {
    auto finisher = std::make_unique<Finisher>(pool, std::move(call), std::move(reply));
    if (!*decoded) return finisher->take_reply()(std::unexpected(std::move(decoded->error())));
    run_sync(*command, std::move(**decoded), std::move(finisher));
  };
  if (command->keys.needs_args()) {
    pool_->take_later(
        [read = std::move(read), decoded, command]() mutable -> std::vector<std::string> {
          read();
          if (!*decoded) return {};
          try {
            return command->keys.of(**decoded);
          } catch (...) {
            // The call still takes its turn, and is answered without its body running.
            common::log_exception(fmt::format("命令 {} 的键", (*decoded)->command()), std::current_exception());
            *decoded = std::unexpected(std::string(common::kInternalError));
            return {};
          }
        },
        std::move(run));
  } else {
    pool_->take(command->keys.fixed(), [read = std::move(read), run = std::move(run)](std::shared_ptr<Pool::Call> call) mutable {
      read();
      run(std::move(call));
    });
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

bool Dispatcher::dispatch_body(std::string_view name, std::function<std::string()> read_body, Reply reply) const {
  return route(name, [name = std::string(name), read_body = std::move(read_body)] { return read_call_body(name, read_body()); },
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

  table.add_sync("append_log", {"log"}, [](const Args& a) -> Answer {
    Q_TRY(level, a.str("level"));
    Q_TRY(message, a.str("message"));
    Q_CHECK(common::append_log(level, message));
    return nullptr;
  });
}

}  // namespace bridge
