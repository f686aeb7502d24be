#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "common/runtime.hpp"
#include "lan/clock.hpp"
#include "lan/service.hpp"
#include "platform/credentials.hpp"
#include "support/command_test.hpp"

namespace lantest {
namespace json = boost::json;

// The events the page would receive, in order.
class Events : public bridge::Outlet {
 public:
  void emit_event(std::string_view name, json::value payload) override {
    std::lock_guard g(lock_);
    log_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
  }
  void send_channel(std::uint64_t, json::value) override {}

  std::vector<json::value> named(std::string_view name) const {
    std::lock_guard g(lock_);
    std::vector<json::value> out;
    for (const auto& [n, p] : log_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& e : log_) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard g(lock_);
    log_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::value>> log_;
};

// Runs a coroutine of the service on the run time and waits for its result.
template <class T>
T run(lan::Task<T> task) {
  return boost::asio::co_spawn(common::runtime().io(), std::move(task), boost::asio::use_future).get();
}
inline void run(lan::Task<void> task) {
  boost::asio::co_spawn(common::runtime().io(), std::move(task), boost::asio::use_future).get();
}

inline void register_lan(bridge::CommandTable& t) { lan::register_commands(t); }

// The LAN commands behind the real dispatcher, a private data folder, an in-memory credential
// store, recorded events, no neighbouring parts plugged in, short waits. The service is stopped
// after every test.
class LanTest : public testsupport::CommandTest<register_lan> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    store = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(store);
    events = std::make_shared<Events>();
    bridge::set_outlet(events);
    // The table registers the real network side; these tests plug in only what they set.
    (void)table();
    lan::seams() = {};
    lan::timings().start_answer_delay = std::chrono::milliseconds(5);
    lan::timings().start_up_pause = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    run(lan::lan_stop());
    lan::seams() = {};
    lan::set_clock(nullptr);
    lan::timings() = {};
    bridge::set_outlet(nullptr);
    platform::set_credential_store(nullptr);
    CommandTest::TearDown();
  }

  std::shared_ptr<platform::MemoryCredentialStore> store;
  std::shared_ptr<Events> events;
};

}  // namespace lantest
