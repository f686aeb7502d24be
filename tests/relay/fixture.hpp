#pragma once
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/events.hpp"
#include "common/runtime.hpp"
#include "platform/credentials.hpp"
#include "relay/commands.hpp"
#include "relay/fetch.hpp"
#include "relay/stream.hpp"
#include "support/temp_home.hpp"

namespace relaytest {
namespace json = boost::json;

// Everything the page would see, in the order it would see it: channel messages and answers.
class Recorder : public bridge::Outlet {
 public:
  void emit_event(std::string_view, json::value) override {}
  void send_channel(std::uint64_t channel_id, json::value payload) override {
    std::lock_guard g(lock_);
    log_.push_back(json::object{{"channel", channel_id}, {"message", std::move(payload)}});
    cv_.notify_all();
  }
  void answer(std::uint64_t channel_id, const bridge::Answer& a) {
    std::lock_guard g(lock_);
    log_.push_back(json::object{{"channel", channel_id}, {"answer", a ? *a : json::value(a.error())}});
    cv_.notify_all();
  }
  // The messages of one channel, then "answer:<json>" once the command answered.
  std::vector<std::string> of(std::uint64_t channel_id) const {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& e : log_) {
      if (e.at("channel") != channel_id) continue;
      if (auto* m = e.as_object().if_contains("message")) out.push_back(json::serialize(*m));
      else out.push_back("answer:" + json::serialize(e.at("answer")));
    }
    return out;
  }
  // Waits until the channel has seen `n` entries (messages and answer together).
  bool wait_for(std::uint64_t channel_id, std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& e : log_)
        if (e.at("channel") == channel_id) ++seen;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<json::value> log_;
};

// A data directory of its own, an in-memory credential store, the relay's commands behind a real
// dispatcher, and a recorder in place of the page.
class RelayTest : public testsupport::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    store = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_credential_store(store);
    bridge::register_commands(table);
    relay::register_commands(table);
    dispatcher = std::make_unique<bridge::Dispatcher>(table, common::runtime());
    recorder = std::make_shared<Recorder>();
    bridge::set_outlet(recorder);
  }
  void TearDown() override {
    bridge::set_outlet(nullptr);
    relay::set_stream_client(nullptr);
    relay::set_fetch_client(nullptr);
    platform::set_credential_store(nullptr);
    unsetenv("QUILLOMER_TEST_DEEPSEEK_BASE_URL");
    TempHome::TearDown();
  }

  bridge::Answer call(std::string_view name, json::object args = {}) {
    return bridge::call(*dispatcher, name, std::move(args));
  }
  static std::string text(const bridge::Answer& a) { return a ? "ok:" + json::serialize(*a) : a.error(); }

  // Saves the relay channel and its key as the user would.
  void use_relay(const std::string& base_url, const std::string& key) {
    auto a = call("save_channel", {{"config", {{"id", "custom-default"}, {"kind", "custom"}, {"name", "n"}, {"baseUrl", base_url}}},
                                   {"apiKey", key},
                                   {"clearKey", false}});
    ASSERT_TRUE(a) << a.error();
  }

  // Starts relay_stream on channel `id`; the answer goes to the recorder after the messages.
  void start_stream(std::uint64_t id, json::object args) {
    args["onEvent"] = json::object{{"__channel", id}};
    auto rec = recorder;
    bool found = dispatcher->dispatch("relay_stream", std::move(args),
                                      [rec, id](bridge::Answer a) { rec->answer(id, a); });
    ASSERT_TRUE(found);
  }

  std::string log_text() const {
    std::ifstream in(data_dir() / "logs" / "app.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<platform::MemoryCredentialStore> store;
  bridge::CommandTable table;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::shared_ptr<Recorder> recorder;
};

}  // namespace relaytest
