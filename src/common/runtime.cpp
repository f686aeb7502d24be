#include "common/runtime.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include "common/guard.hpp"

namespace common {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(); });
}

// A worker keeps serving after a handler throws (a handler not posted through post(): a timer's,
// a socket's, a coroutine's completion): run() may be called again after it let an exception out.
void Runtime::serve() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      log_exception("运行时任务", std::current_exception());
    }
  }
}

Runtime::~Runtime() { shutdown(); }

// A thread of the blocking pool cannot resume after a throw, so every task is caught inside itself.
void Runtime::post(std::function<void()> task) {
  boost::asio::post(io_, [task = std::move(task)] { guarded("运行时任务", task); });
}

void Runtime::post_blocking(std::function<void()> task) {
  boost::asio::post(blocking_, [task = std::move(task)] { guarded("阻塞任务", task); });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

namespace {
std::mutex g_runtime_lock;
std::unique_ptr<Runtime> g_runtime;
}  // namespace

Runtime& runtime() {
  std::lock_guard lock(g_runtime_lock);
  if (!g_runtime) {
    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    g_runtime = std::make_unique<Runtime>(std::min(hw, 4u), kBlockingThreads);
  }
  return *g_runtime;
}

void shutdown_runtime() {
  std::unique_ptr<Runtime> rt;
  {
    std::lock_guard lock(g_runtime_lock);
    rt = std::move(g_runtime);
  }
  if (rt) rt->shutdown();
}

}  // namespace common
