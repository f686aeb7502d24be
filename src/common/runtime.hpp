#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace common {

// The asynchronous run time: an io_context served by a few worker threads (tasks, timers, sockets)
// and a separate pool for blocking work (file I/O, zip, compression).
class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // A task that throws is logged; its thread and the process go on.
  void post(std::function<void()> task);
  void post_blocking(std::function<void()> task);
  // Stops accepting work, lets the workers finish what is queued briefly, joins every thread.
  void shutdown();

 private:
  void serve();

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Threads of the process-wide run time's blocking pool.
inline constexpr unsigned kBlockingThreads = 32;

// The process-wide run time, started on first use.
Runtime& runtime();
// Joins the process-wide run time's threads (at exit); later calls of runtime() are not allowed.
void shutdown_runtime();

}  // namespace common
