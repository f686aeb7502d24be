// The service's asynchronous mutex: one holder at a time, waiters served in the order they came,
// and no thread blocked while a coroutine waits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "lan/async.hpp"
#include "lan_fixture.hpp"

namespace {
namespace asio = boost::asio;

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAskedAndOneAtATime) {
  asio::io_context io;  // one thread: a waiter that blocked the thread would deadlock the test
  lan::AsyncMutex mutex;
  std::vector<int> order;
  int holders = 0, most = 0;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> lan::Task<void> {
      auto g = co_await mutex.lock();
      most = std::max(most, ++holders);
      order.push_back(i);
      co_await lan::sleep_for(std::chrono::milliseconds(1));
      --holders;
    }, asio::detached);
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());  // all five wait behind the first holder
  first->unlock();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(mutex.locked());
}

TEST(Signal, StopWakesAWaiterAndLatches) {
  asio::io_context io;
  lan::Signal signal(io.get_executor());
  bool woke = false;
  asio::co_spawn(io, [&]() -> lan::Task<void> {
    co_await signal.wait();
    woke = true;
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  signal.stop();
  io.restart();
  io.run();
  EXPECT_TRUE(woke);
  // Once stopped, waiting returns at once.
  bool again = false;
  asio::co_spawn(io, [&]() -> lan::Task<void> {
    co_await signal.wait();
    again = true;
  }, asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(again);
}

}  // namespace

namespace {

// The work runs on the blocking pool, not on the caller's thread, and its result comes back to the
// caller's coroutine. (Callables capture by reference: on_blocking_pool refuses owning captures at
// compile time.)
TEST(OnBlockingPool, RunsWorkOffTheCallersThreadAndReturnsItsResult) {
  std::string total;
  lantest::run([](std::string* out) -> lan::Task<void> {
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 20; ++i) {
      std::string piece = "片段-" + std::to_string(i);
      auto got = co_await lan::on_blocking_pool([&piece, caller] {
        EXPECT_NE(std::this_thread::get_id(), caller);
        return piece + ";";
      });
      *out += got;
    }
  }(&total));
  EXPECT_EQ(total.rfind("片段-0;片段-1;", 0), 0u);
  EXPECT_TRUE(total.ends_with("片段-19;"));
}

}  // namespace
