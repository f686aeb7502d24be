#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/task.hpp"
#include "fakes/http_server.hpp"

namespace {
using namespace std::chrono_literals;

// What happened, in the order it happened, across threads.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard g(lock_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits until `event` happened, at most `limit`.
  bool wait_for(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, limit, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard g(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Waits for an exchange whose `started` takes its time, and keeps the exchange it was handed in
// its own frame, as an owner that cuts exchanges short does.
common::Task<bool> exchange_with_slow_start(std::shared_ptr<const common::HttpClient> client, std::string url,
                                            std::shared_ptr<Events> events) {
  common::HttpRequest request;
  request.url = std::move(url);
  common::StreamHooks hooks;
  std::shared_ptr<common::HttpExchange> kept;
  const std::function<void(std::shared_ptr<common::HttpExchange>)> started = [&](std::shared_ptr<common::HttpExchange> e) {
    events->add("started");
    // Long enough for the failed exchange to come back; a coroutine that resumed meanwhile ends
    // the wait at once (and its frame, which this step still writes into, may be gone).
    events->wait_for("resumed", 1s);
    kept = std::move(e);
    events->add("started returned");
  };
  auto answer = co_await common::send_async(*client, request, hooks, started);
  events->add("resumed");
  co_return kept != nullptr && !answer.has_value();
}

// A task on the bare blocking pool, as the command tasks run: the failed exchange's result may be
// taken up by any of the pool's threads while the starting thread is still in `started`.
TEST(SendAsync, TheCoroutineResumesOnlyAfterStartedHasReturned) {
  auto client = std::make_shared<const common::HttpClient>(common::HttpClientOptions{});
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/";
  auto events = std::make_shared<Events>();
  auto done = boost::asio::co_spawn(common::runtime().blocking_pool().get_executor(),
                                    exchange_with_slow_start(client, refused, events), boost::asio::use_future);
  EXPECT_TRUE(done.get());  // the exchange failed, and the frame kept what `started` was handed
  EXPECT_EQ(events->all(), (std::vector<std::string>{"started", "started returned", "resumed"}));
}

common::Task<common::HttpResult> exchange_with_throwing_start(std::shared_ptr<const common::HttpClient> client,
                                                              std::string url) {
  common::HttpRequest request;
  request.url = std::move(url);
  common::StreamHooks hooks;
  const std::function<void(std::shared_ptr<common::HttpExchange>)> started = [](std::shared_ptr<common::HttpExchange>) {
    throw std::runtime_error("no owner");
  };
  co_return co_await common::send_async(*client, request, hooks, started);
}

// A `started` that throws leaves no owner to cut the exchange short: the exchange is cut short at
// once, and the coroutine goes on with that answer instead of waiting for a server that never answers.
TEST(SendAsync, AStartThatThrowsCutsTheExchangeShort) {
  fakes::HttpServer silent([](const fakes::Request&) {
    fakes::Response r;
    r.hang = true;
    return r;
  });
  auto client = std::make_shared<const common::HttpClient>(common::HttpClientOptions{});
  auto answer = boost::asio::co_spawn(common::runtime().blocking_pool().get_executor(),
                                      exchange_with_throwing_start(client, silent.url("/")),
                                      boost::asio::use_future)
                    .get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, common::HttpError::Kind::Cancelled);
}

}  // namespace
