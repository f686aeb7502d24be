// More relay calls at once than the run time has blocking threads, against a server that answers
// none of them until all have arrived: every call reaches it, and each answer reaches its caller.
#include <future>

#include "fakes/gate_server.hpp"
#include "relay/fixture.hpp"

namespace {
using relaytest::RelayTest;
namespace json = boost::json;

constexpr int kMany = static_cast<int>(common::kBlockingThreads) + 8;

using RelayMany = RelayTest;

TEST_F(RelayMany, FetchesWaitingTogetherAllGetTheirOwnAnswers) {
  fakes::GateServer server(kMany);
  use_relay(server.url(""), "sk-many-0123456789");
  server.open();  // the gate still holds every answer until all calls have arrived
  std::vector<std::future<bridge::Answer>> answers;
  for (int i = 0; i < kMany; ++i) {
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(dispatcher->dispatch("relay_fetch", {{"method", "GET"}, {"path", "/n/" + std::to_string(i)}},
                                     [promise](bridge::Answer a) { promise->set_value(std::move(a)); }));
  }
  for (int i = 0; i < kMany; ++i) {
    auto a = answers[i].get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->at("bodyText").as_string(), "/n/" + std::to_string(i));
  }
}

TEST_F(RelayMany, StreamsWaitingTogetherEachEndOnItsOwnChannel) {
  fakes::GateServer server(kMany, [](const fakes::Request& r) {
    return fakes::Response{.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {"data: " + r.target + "\n\n"}};
  });
  use_relay(server.url(""), "sk-many-0123456789");
  server.open();
  for (int i = 0; i < kMany; ++i)
    start_stream(static_cast<std::uint64_t>(i + 1), {{"requestId", "r" + std::to_string(i)},
                                                     {"method", "POST"},
                                                     {"path", "/s/" + std::to_string(i)},
                                                     {"body", {{"stream", true}}}});
  for (int i = 0; i < kMany; ++i) {
    const auto channel = static_cast<std::uint64_t>(i + 1);
    ASSERT_TRUE(recorder->wait_for(channel, 4));
    const std::vector<std::string> expected = {
        R"({"type":"status","status":200})",
        json::serialize(json::object{{"type", "data"}, {"data", "/s/" + std::to_string(i)}}), R"({"type":"done"})",
        "answer:null"};
    EXPECT_EQ(recorder->of(channel), expected);
  }
}

}  // namespace
