// Many exchanges at once through one client, against a server that answers none of them until
// all have arrived: none holds a thread while it waits, so all of them reach the server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "common/http.hpp"
#include "common/runtime.hpp"
#include "fakes/gate_server.hpp"

namespace {
using namespace std::chrono_literals;

// More exchanges than the run time has blocking threads.
constexpr int kMany = static_cast<int>(common::kBlockingThreads) + 8;

// What each exchange ended with, by its index.
class Outcomes {
 public:
  void set(int i, common::HttpResult r) {
    std::lock_guard g(lock_);
    results_.emplace(i, std::move(r));
    cv_.notify_all();
  }
  void wait_for(int i) {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return results_.contains(i); });
  }
  void wait_count(std::size_t n) {
    std::unique_lock g(lock_);
    cv_.wait(g, [&] { return results_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard g(lock_);
    return results_.size();
  }
  common::HttpResult get(int i) {
    std::lock_guard g(lock_);
    return results_.at(i);
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<int, common::HttpResult> results_;
};

TEST(HttpClientMany, ExchangesWaitingTogetherEndOneByOneAsTheirCaseSays) {
  enum class Odd { None, Cancelled, TimedOut };
  struct Row {
    const char* name;
    Odd odd;
    int odd_index;
  };
  const Row rows[] = {
      {"every exchange is answered", Odd::None, -1},
      {"one cancelled among many", Odd::Cancelled, 7},
      {"one timed out among many", Odd::TimedOut, 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::HttpClientOptions o;
    o.total_timeout = 120s;
    common::HttpClient client(o);
    // The timed-out exchange never reaches the gate's count when it ends first; the cancelled
    // one is cancelled once all have arrived.
    fakes::GateServer server(kMany);
    Outcomes outcomes;
    std::vector<std::shared_ptr<common::HttpExchange>> exchanges;
    for (int i = 0; i < kMany; ++i) {
      common::HttpRequest request{.url = server.url("/x/" + std::to_string(i))};
      if (row.odd == Odd::TimedOut && i == row.odd_index) request.timeout = 300ms;
      exchanges.push_back(client.start(request, {}, [&outcomes, i](common::HttpResult r) { outcomes.set(i, std::move(r)); }));
    }
    server.wait_all_arrived();
    if (row.odd != Odd::None) {
      if (row.odd == Odd::Cancelled) exchanges[row.odd_index]->cancel();
      outcomes.wait_for(row.odd_index);
      auto odd = outcomes.get(row.odd_index);
      ASSERT_FALSE(odd);
      EXPECT_EQ(odd.error().kind, row.odd == Odd::Cancelled ? common::HttpError::Kind::Cancelled
                                                             : common::HttpError::Kind::Timeout);
      // The others are still waiting for their answers.
      EXPECT_EQ(outcomes.count(), 1u);
    }
    server.open();
    outcomes.wait_count(kMany);
    for (int i = 0; i < kMany; ++i) {
      if (row.odd != Odd::None && i == row.odd_index) continue;
      auto r = outcomes.get(i);
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "/x/" + std::to_string(i));
    }
  }
}

// A small forward proxy on 127.0.0.1: requests in absolute form, answered with what it saw.
TEST(HttpClient, GoesThroughTheProxyOfTheEnvironment) {
  fakes::HttpServer origin([](const fakes::Request& r) { return fakes::Response{.body = "origin " + r.target}; });
  fakes::HttpServer proxy([](const fakes::Request& r) {
    return fakes::Response{.body = "proxy " + r.method + " " + r.target + " host=" + r.header("host")};
  });
  setenv("http_proxy", proxy.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  common::HttpClient client(common::HttpClientOptions{});
  auto r = client.send({.url = origin.url("/hello?a=1")});
  unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().message;
  const std::string target = origin.url("/hello?a=1");
  EXPECT_EQ(r->body, "proxy GET " + target + " host=127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_TRUE(origin.requests().empty());
}

}  // namespace
