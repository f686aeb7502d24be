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
      // Detached on purpose: the contexts are never destroyed, so the threads never outlive
      // what they serve. A handler that throws is logged and the thread serves on.
      std::thread([&io] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            common::log_exception("邻座连接线程", std::current_exception());
          }
        }
      }).detach();
    }
  }
  boost::asio::io_context& next() { return *contexts_[turn_++ % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<unsigned> turn_{0};
};

}  // namespace

boost::asio::io_context& connection_context() {
  // Never destroyed (see the header); two threads carry a sender's and a receiver's transfer at
  // full pace with room for the small requests beside them.
  static auto* threads = new ConnectionThreads(2);
  return threads->next();
}

}  // namespace lan
