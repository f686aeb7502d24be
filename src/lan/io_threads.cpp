#include "lan/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/guard.hpp"

namespace lan {
namespace {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto& io = *contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(io.get_executor());
    }
    // A handler that throws is logged and the thread serves on.
    for (auto& context : contexts_) {
      threads_.emplace_back([&io = *context] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            common::log_exception("邻座连接线程", std::current_exception());
          }
        }
      });
    }
  }
  // Runs only where the process ends by returning from main (the tests): the program itself ends
  // with _Exit and waits for no connection.
  ~ConnectionThreads() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  boost::asio::io_context& next() { return *contexts_[turn_++ % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> turn_{0};
};

}  // namespace

boost::asio::io_context& connection_context() {
  // Two threads carry a sender's and a receiver's transfer at full pace with room for the small
  // requests beside them.
  static ConnectionThreads threads(2);
  return threads.next();
}

}  // namespace lan
