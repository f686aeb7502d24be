// Many exchanges at once through one client, against a server that answers none of them until
// all have arrived: none holds a thread while it waits, so all of them reach the server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/http.hpp"
#include "common/runtime.hpp"
#include "fakes/gate_server.hpp"
#include "support/temp_home.hpp"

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

// A hook that throws ends its own exchange with the internal error, once; the exchanges running
// beside it on the same client, and one started after it, are answered as usual.
class HttpClientHooks : public testsupport::TempHome {
 protected:
  std::string log_text() const {
    std::ifstream in(data_dir() / "logs" / "app.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(HttpClientHooks, AHookThatThrowsEndsOnlyItsOwnExchange) {
  struct Row {
    const char* name;
    bool in_status;  // else in on_data
  };
  constexpr int kBeside = 5;
  for (const Row row : {Row{"on_status throws", true}, Row{"on_data throws", false}}) {
    SCOPED_TRACE(row.name);
    // Holds every request but the throwing one's until opened.
    struct Gate {
      std::mutex lock;
      std::condition_variable cv;
      int held = 0;
      bool open = false;
      void release() {
        std::lock_guard g(lock);
        open = true;
        cv.notify_all();
      }
    } gate;
    fakes::HttpServer server([&gate](const fakes::Request& r) {
      if (r.target != "/throw") {
        std::unique_lock g(gate.lock);
        ++gate.held;
        gate.cv.notify_all();
        gate.cv.wait(g, [&] { return gate.open; });
      }
      return fakes::Response{.body = "answer " + r.target};
    });
    struct Opener {
      Gate& gate;
      ~Opener() { gate.release(); }
    } opener{gate};

    common::HttpClient client(common::HttpClientOptions{});
    Outcomes outcomes;
    for (int i = 0; i < kBeside; ++i)
      client.start({.url = server.url("/beside/" + std::to_string(i))}, {},
                   [&outcomes, i](common::HttpResult r) { outcomes.set(i, std::move(r)); });
    {
      std::unique_lock g(gate.lock);
      gate.cv.wait(g, [&] { return gate.held == kBeside; });
    }

    common::StreamHooks hooks;
    if (row.in_status) {
      hooks.on_status = [](long, const auto&) { throw std::runtime_error("status hook broke"); };
    } else {
      hooks.on_data = [](std::string_view) -> bool { throw std::runtime_error("data hook broke"); };
    }
    std::atomic<int> answers{0};
    client.start({.url = server.url("/throw")}, hooks, [&](common::HttpResult r) {
      ++answers;
      outcomes.set(kBeside, std::move(r));
    });
    outcomes.wait_for(kBeside);
    auto thrown = outcomes.get(kBeside);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "内部错误");
    EXPECT_EQ(outcomes.count(), 1u);  // the others still wait for their answers

    gate.release();
    outcomes.wait_count(kBeside + 1);
    for (int i = 0; i < kBeside; ++i) {
      auto r = outcomes.get(i);
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "answer /beside/" + std::to_string(i));
    }
    auto later = client.send({.url = server.url("/later")});
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->body, "answer /later");
    EXPECT_EQ(answers.load(), 1);
    EXPECT_NE(log_text().find(row.in_status ? "status hook broke" : "data hook broke"), std::string::npos) << log_text();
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
